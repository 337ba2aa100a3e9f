/*
 * Gives each run-time protocol record its static description, built once per process by
 * record_desc from an ordered field list. Field positions fix the field numbers, counting from 0,
 * and the names given here are the ones written into type definitions. The registry keys types by
 * the address of these descriptions, so each type() must keep returning the same object; a
 * function-local static gives that, and it is initialized only once even when first calls race.
 */
#include "function_service/runtime_records.h"

namespace fnsvc {

const TypeDesc& Request::type() {
  static const TypeDesc d =
      record_desc("Request", {
                                 field<&Request::ServiceMethod>("ServiceMethod"),
                                 field<&Request::Seq>("Seq"),
                             });
  return d;
}

const TypeDesc& Response::type() {
  static const TypeDesc d =
      record_desc("Response", {
                                  field<&Response::ServiceMethod>("ServiceMethod"),
                                  field<&Response::Seq>("Seq"),
                                  field<&Response::Error>("Error"),
                              });
  return d;
}

const TypeDesc& PingRequest::type() {
  static const TypeDesc d = record_desc("PingRequest", {});
  return d;
}

const TypeDesc& PingResponse::type() {
  static const TypeDesc d = record_desc("PingResponse", {});
  return d;
}

const TypeDesc& InvokeRequest_Timestamp::type() {
  using T = InvokeRequest_Timestamp;
  static const TypeDesc d =
      record_desc("InvokeRequest_Timestamp", {
                                                 field<&T::Seconds>("Seconds"),
                                                 field<&T::Nanos>("Nanos"),
                                             });
  return d;
}

const TypeDesc& InvokeRequest::type() {
  using T = InvokeRequest;
  // Payload and ClientContext go as byte strings, not text. Deadline is held by value, so when the
  // registry first meets this record it gives InvokeRequest its id and then
  // InvokeRequest_Timestamp the next one, if that type is still unregistered.
  static const TypeDesc d =
      record_desc("InvokeRequest", {
                                       bytes_field<&T::Payload>("Payload"),
                                       field<&T::RequestId>("RequestId"),
                                       field<&T::XAmznTraceId>("XAmznTraceId"),
                                       field<&T::Deadline>("Deadline"),
                                       field<&T::InvokedFunctionArn>("InvokedFunctionArn"),
                                       field<&T::CognitoIdentityId>("CognitoIdentityId"),
                                       field<&T::CognitoIdentityPoolId>("CognitoIdentityPoolId"),
                                       bytes_field<&T::ClientContext>("ClientContext"),
                                   });
  return d;
}

const TypeDesc& InvokeResponse_Error_StackFrame::type() {
  using T = InvokeResponse_Error_StackFrame;
  static const TypeDesc d =
      record_desc("InvokeResponse_Error_StackFrame", {
                                                         field<&T::Path>("Path"),
                                                         field<&T::Line>("Line"),
                                                         field<&T::Label>("Label"),
                                                     });
  return d;
}

const TypeDesc& InvokeResponse_Error::type() {
  using T = InvokeResponse_Error;
  // StackTrace is a list of references. If none of these types is registered yet, the stack frame
  // record gets its id before the list does, and it is registered under the empty name, because a
  // list holding references names its element that way.
  static const TypeDesc d =
      record_desc("InvokeResponse_Error", {
                                              field<&T::Message>("Message"),
                                              field<&T::Type>("Type"),
                                              field<&T::StackTrace>("StackTrace"),
                                              field<&T::ShouldExit>("ShouldExit"),
                                          });
  return d;
}

const TypeDesc& InvokeResponse::type() {
  using T = InvokeResponse;
  static const TypeDesc d = record_desc("InvokeResponse", {
                                                              bytes_field<&T::Payload>("Payload"),
                                                              field<&T::Error>("Error"),
                                                          });
  return d;
}

const TypeDesc& Placeholder::type() {
  // The empty name is what this body carries on the wire; error texts still show
  // function.Placeholder, which record_desc puts in the notation.
  static const TypeDesc d = record_desc("", {});
  return d;
}

}  // namespace fnsvc
