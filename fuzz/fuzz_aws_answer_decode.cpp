// Decodes arbitrary bytes as a StartExecution success answer and as an error
// answer, and checks what must hold whatever the body: a success either
// decodes or fails with the one decoding error, an error answer always
// becomes a modelled error or an answered error carrying its status line.
// The first input byte picks the status code and whether reading the body
// failed part-way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws_client/base/errors.h"
#include "aws_client/call/json_protocol.h"
#include "records/bytes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool well_formed_utf8(std::string_view s) {
  for (std::size_t p = 0; p < s.size();) {
    const std::size_t len = records::json::detail::utf8_sequence_length(s.data(), p, s.size());
    if (len == 0) return false;
    p += len;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = 200 + (data[0] & 0x7F) * 3;
  const core::Error read_error = (data[0] & 0x80) != 0
                                     ? core::make_error("read tcp: read: connection reset by peer")
                                     : core::Error{};
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string status_line =
      "\n\tstatus code: " + std::to_string(status) + ", request id: rid";

  aws::StartExecutionOutput out;
  const core::Error err = aws::decode_success_answer(body, read_error, status, "rid", out);
  if (err) {
    check(err.type_name() == "RequestFailure");
    check(starts_with(err.text(), "SerializationError: failed decoding JSON RPC response" +
                                      status_line + "\ncaused by: "));
  }
  if (out.executionArn) check(well_formed_utf8(*out.executionArn));
  if (out.startDate)
    check(out.startDate->nanoseconds >= 0 && out.startDate->nanoseconds < 1000000000);

  const core::Error answer = aws::decode_error_answer(body, read_error, status, "rid");
  check(static_cast<bool>(answer));
  if (const auto* m = answer.as<aws::ModelledError>()) {
    check(aws::is_modelled_code(m->code()) && answer.type_name() == m->code());
    check(answer.text() == m->code() + ": " + m->message().value_or(""));
  } else {
    const auto* r = answer.as<aws::RequestFailure>();
    check(r != nullptr && r->status_code() == status && r->request_id() == "rid");
    check(answer.text().find(status_line) != std::string::npos);
    if (r->code() == "SerializationError") {
      check(starts_with(answer.text(), "SerializationError: failed to unmarshal response error" +
                                           status_line + "\ncaused by: UnmarshalError: "));
    }
  }
  return 0;
}
