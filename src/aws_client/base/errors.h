// The AWS client's error values. Every failure of the client is one of four
// kinds; each renders the exact text the invoker sees and names its kind
// (the kind names are in fixed_texts.h; a modelled error's is its code).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws_client/base/codes.h"
#include "aws_client/base/fixed_texts.h"
#include "core/error.h"

namespace aws {

// A code, a message and zero or more causes:
//   "Code: message" + "\ncaused by: " + the causes' texts joined by line feeds.
// The "UnmarshalError" kind also keeps the body bytes it failed on; when they
// are not empty the text has "\n\t" and a hex dump of them before the causes.
class CodedError final : public core::ErrorBase {
 public:
  CodedError(std::string code, std::string message, std::vector<core::Error> causes = {},
             std::string bytes = {});

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::vector<core::Error>& causes() const { return causes_; }
  const std::string& bytes() const { return bytes_; }

  std::string text() const override;
  std::string type_name() const override { return texts::kCodedErrorKind; }

 private:
  std::string code_;
  std::string message_;
  std::vector<core::Error> causes_;
  std::string bytes_;
};

// An error answer's failure: code, message, the answer's status code and
// request ID, at most one cause:
//   "Code: message\n\tstatus code: %d, request id: %s" + "\ncaused by: " + cause.
class RequestFailure final : public core::ErrorBase {
 public:
  RequestFailure(std::string code, std::string message, int status_code, std::string request_id,
                 core::Error cause = {});

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int status_code() const { return status_code_; }
  const std::string& request_id() const { return request_id_; }
  const core::Error& cause() const { return cause_; }

  std::string text() const override;
  std::string type_name() const override { return texts::kRequestFailureKind; }

 private:
  std::string code_;
  std::string message_;
  int status_code_;
  std::string request_id_;
  core::Error cause_;
};

// One fault found by the parameter check.
struct ParamFault {
  std::string message;  // e.g. "minimum field size of 1"
  std::string field;    // e.g. "StateMachineArn"
};

// The parameter check's failure, code "InvalidParameter":
//   "InvalidParameter: %d validation error(s) found.\n" and, per fault,
//   "- " message ", " record "." field ".\n".
class InvalidParams final : public core::ErrorBase {
 public:
  InvalidParams(std::string record, std::vector<ParamFault> faults);

  static constexpr std::string_view kCode = codes::kInvalidParameter;
  const std::string& record() const { return record_; }
  const std::vector<ParamFault>& faults() const { return faults_; }

  std::string text() const override;
  std::string type_name() const override { return texts::kInvalidParamsKind; }

 private:
  std::string record_;
  std::vector<ParamFault> faults_;
};

// An error answer with one of the service's modelled codes: "Code: message"
// (the message empty when absent); the kind name is the code.
class ModelledError final : public core::ErrorBase {
 public:
  ModelledError(std::string code, std::optional<std::string> message, int status_code,
                std::string request_id);

  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  int status_code() const { return status_code_; }
  const std::string& request_id() const { return request_id_; }

  std::string text() const override;
  std::string type_name() const override { return code_; }

 private:
  std::string code_;
  std::optional<std::string> message_;
  int status_code_;
  std::string request_id_;
};

// Whether `code` is one of the 23 modelled codes of Step Functions (the code
// table of codes.h).
bool is_modelled_code(std::string_view code);

core::Error coded_error(std::string code, std::string message, core::Error cause = {});
core::Error coded_error(std::string code, std::string message, std::vector<core::Error> causes);
core::Error unmarshal_error(std::string message, std::string bytes, core::Error cause = {});
core::Error request_failure(std::string code, std::string message, int status_code,
                            std::string request_id, core::Error cause = {});
core::Error invalid_params(std::string record, std::vector<ParamFault> faults);
core::Error modelled_error(std::string code, std::optional<std::string> message, int status_code,
                           std::string request_id);

// "RequestCanceled" / "request context canceled" with the context's end
// reason as cause.
core::Error request_canceled(core::Error reason);

// The code of any AWS error kind; empty for a plain failure or no error.
std::string error_code(const core::Error& e);

}  // namespace aws
