// A logger for tests: it keeps every record it is given, with a fixed clock
// (2026/01/01 00:00:00), for assertions. Safe to use from several threads.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"

namespace test_support {

class CaptureLog {
 public:
  static constexpr std::string_view kPrefix = "2026/01/01 00:00:00 ";

  CaptureLog()
      : logger_(
            [this](std::string_view r) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(r);
              return true;
            },
            [] {
              std::tm t{};
              t.tm_year = 2026 - 1900;
              t.tm_mday = 1;
              return t;
            }) {}
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  core::Logger& logger() { return logger_; }

  // The whole records, date prefix included.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records without their date prefix.
  std::vector<std::string> records() {
    std::vector<std::string> out = lines();
    for (auto& r : out) r.erase(0, kPrefix.size());
    return out;
  }
  // The records without their date prefix, one after another.
  std::string all() {
    std::string s;
    for (const auto& r : records()) s += r;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  core::Logger logger_;
};

}  // namespace test_support
