/*
 * Wraps a text and a kind name in a shared SimpleError.
 */
#include "core/error.h"

namespace core {

Error make_error(std::string text, std::string type_name) {
  return Error(std::make_shared<SimpleError>(std::move(text), std::move(type_name)));
}

}  // namespace core
