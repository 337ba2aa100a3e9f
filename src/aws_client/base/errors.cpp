/*
 * Implements four error kinds: coded errors with optional raw bytes and causes, request failures
 * carrying a status code and request id, parameter-validation errors, and the service's modelled
 * errors. Factory functions wrap each kind in a core::Error backed by a shared pointer. Each kind
 * renders its own text, using the fixed connecting texts. error_code recovers the code from any of
 * the four kinds by trying each in turn.
 */
#include "aws_client/base/errors.h"

#include <memory>

#include "aws_client/base/codes.h"
#include "aws_client/base/fixed_texts.h"
#include "aws_client/base/text.h"

namespace aws {

CodedError::CodedError(std::string code, std::string message, std::vector<core::Error> causes,
                       std::string bytes)
    : code_(std::move(code)),
      message_(std::move(message)),
      causes_(std::move(causes)),
      bytes_(std::move(bytes)) {}

std::string CodedError::text() const {
  // The result is "code: message", then the hex dump on a new tab-indented line when bytes are
  // present. After that comes the texts::kCausedBy separator once, followed by each cause's text,
  // with causes separated by newlines.
  std::string out = code_ + ": " + message_;
  if (!bytes_.empty()) out += "\n\t" + hex_dump(bytes_);
  if (!causes_.empty()) {
    out += texts::kCausedBy;
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      if (i != 0) out.push_back('\n');
      out += causes_[i].text();
    }
  }
  return out;
}

RequestFailure::RequestFailure(std::string code, std::string message, int status_code,
                               std::string request_id, core::Error cause)
    : code_(std::move(code)),
      message_(std::move(message)),
      status_code_(status_code),
      request_id_(std::move(request_id)),
      cause_(std::move(cause)) {}

std::string RequestFailure::text() const {
  // The status code and request id are always rendered, even when the id is empty. A single cause
  // is appended only when it is set.
  std::string out = code_ + ": " + message_ + texts::kStatusCode + std::to_string(status_code_) +
                    texts::kRequestId + request_id_;
  if (cause_) out += texts::kCausedBy + cause_.text();
  return out;
}

InvalidParams::InvalidParams(std::string record, std::vector<ParamFault> faults)
    : record_(std::move(record)), faults_(std::move(faults)) {}

std::string InvalidParams::text() const {
  // The fault count comes first, then one line per fault. For example, record "Rec" with a fault
  // on field "f" whose message is "m" adds "- m, Rec.f.\n".
  std::string out =
      std::string(kCode) + ": " + std::to_string(faults_.size()) + texts::kValidationErrors;
  for (const auto& f : faults_) out += "- " + f.message + ", " + record_ + "." + f.field + ".\n";
  return out;
}

ModelledError::ModelledError(std::string code, std::optional<std::string> message, int status_code,
                             std::string request_id)
    : code_(std::move(code)),
      message_(std::move(message)),
      status_code_(status_code),
      request_id_(std::move(request_id)) {}

std::string ModelledError::text() const {
  // Status code and request id are left out of the text. An absent message yields "Code: " with a
  // trailing space.
  return code_ + ": " + message_.value_or("");
}

bool is_modelled_code(std::string_view code) {
  // This is an exact match against the table's kModelled set, so no case folding or prefix match
  // is done.
  return codes::in(code, codes::kModelled);
}

core::Error coded_error(std::string code, std::string message, core::Error cause) {
  std::vector<core::Error> causes;
  // An unset cause is dropped, so text() shows no caused-by part instead of an empty cause.
  if (cause) causes.push_back(std::move(cause));
  return coded_error(std::move(code), std::move(message), std::move(causes));
}

core::Error coded_error(std::string code, std::string message, std::vector<core::Error> causes) {
  return core::Error(
      std::make_shared<CodedError>(std::move(code), std::move(message), std::move(causes)));
}

// Unlike coded_error, this keeps the raw bytes, so these errors print the hex dump.
core::Error unmarshal_error(std::string message, std::string bytes, core::Error cause) {
  std::vector<core::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return core::Error(std::make_shared<CodedError>(std::string(codes::kUnmarshalError),
                                                  std::move(message), std::move(causes),
                                                  std::move(bytes)));
}

core::Error request_failure(std::string code, std::string message, int status_code,
                            std::string request_id, core::Error cause) {
  return core::Error(std::make_shared<RequestFailure>(
      std::move(code), std::move(message), status_code, std::move(request_id), std::move(cause)));
}

core::Error invalid_params(std::string record, std::vector<ParamFault> faults) {
  return core::Error(std::make_shared<InvalidParams>(std::move(record), std::move(faults)));
}

core::Error modelled_error(std::string code, std::optional<std::string> message, int status_code,
                           std::string request_id) {
  return core::Error(std::make_shared<ModelledError>(std::move(code), std::move(message),
                                                     status_code, std::move(request_id)));
}

core::Error request_canceled(core::Error reason) {
  // An unset reason leaves the error with no cause, through coded_error's dropping rule.
  return coded_error(std::string(codes::kRequestCanceled), texts::kRequestCanceled,
                     std::move(reason));
}

std::string error_code(const core::Error& e) {
  // The four kinds are tried in turn; an error of any other kind gives an empty string.
  if (auto* c = e.as<CodedError>()) return c->code();
  if (auto* r = e.as<RequestFailure>()) return r->code();
  if (e.as<InvalidParams>() != nullptr) return std::string(InvalidParams::kCode);
  if (auto* m = e.as<ModelledError>()) return m->code();
  return {};
}

}  // namespace aws
