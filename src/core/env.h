// Access to the process environment behind an interface, so tests inject theirs.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace core {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's text; an unset variable reads as the empty text.
  virtual std::string get(std::string_view name) const = 0;
  // Whether the variable is set, perhaps to the empty text.
  virtual bool has(std::string_view name) const = 0;
};

// The real environment of this process. The system never changes it, so
// concurrent reads are safe.
const Environment& process_environment();

// A fixed set of variables, for tests and tools.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::string get(std::string_view name) const override;
  bool has(std::string_view name) const override { return vars_.find(name) != vars_.end(); }
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace core
