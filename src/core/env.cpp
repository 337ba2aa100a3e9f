/*
 * Reads variables either from the process through getenv or from a map whose transparent
 * comparator lets string views look names up without copying them.
 */
#include "core/env.h"

#include <cstdlib>

namespace core {

namespace {
class ProcessEnvironment final : public Environment {
 public:
  std::string get(std::string_view name) const override {
    // getenv needs a NUL-terminated name, so the view is copied.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  }
  bool has(std::string_view name) const override {
    return std::getenv(std::string(name).c_str()) != nullptr;
  }
};
}  // namespace

const Environment& process_environment() {
  // One shared instance, made on first call.
  static const ProcessEnvironment env;
  return env;
}

std::string MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

// Unsetting an absent name does nothing.
void MapEnvironment::unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

}  // namespace core
