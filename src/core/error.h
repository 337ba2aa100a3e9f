// Error values: every fallible operation returns one beside its result.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fixed_texts.h"

namespace core {

// What every kind of failure renders: its full text, and the name of its kind
// (what the invoker sees as the error record's type).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string text() const = 0;
  virtual std::string type_name() const = 0;
  // Whether this kind of failure says at all if it is temporary (network
  // failures, time-outs, a deadline); the retry rules treat the others apart.
  virtual bool reports_temporary() const { return false; }
  // Transport failures say whether trying again may help.
  virtual bool temporary() const { return false; }
  virtual bool timeout() const { return false; }
};

// A shared, immutable error value; the empty value means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  std::string text() const { return impl_ ? impl_->text() : std::string(); }
  std::string type_name() const { return impl_ ? impl_->type_name() : std::string(); }
  bool reports_temporary() const { return impl_ && impl_->reports_temporary(); }
  bool temporary() const { return impl_ && impl_->temporary(); }
  bool timeout() const { return impl_ && impl_->timeout(); }
  const ErrorBase* get() const { return impl_.get(); }

  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(impl_.get());
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A failure that is just a text, with the name of its kind.
class SimpleError final : public ErrorBase {
 public:
  SimpleError(std::string text, std::string type_name)
      : text_(std::move(text)), type_name_(std::move(type_name)) {}
  std::string text() const override { return text_; }
  std::string type_name() const override { return type_name_; }

 private:
  std::string text_;
  std::string type_name_;
};

// A plain failure (no code): its text alone. Its kind is a plain failure's
// (texts::kPlainFailureKind) unless the caller names another.
Error make_error(std::string text, std::string type_name = std::string(texts::kPlainFailureKind));

// A result and the error of the operation that made it.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
  bool ok() const { return !error; }
};

// Builds a Result holding only an error.
template <class T>
Result<T> fail(Error e) {
  Result<T> r;
  r.error = std::move(e);
  return r;
}

}  // namespace core
