/*
 * Checks core::Logger's record form: the time as "YYYY/MM/DD HH:MM:SS", a space and the message,
 * with one newline added unless the message already ends in one. printf must not expand its
 * arguments again, a failing writer is called once per print and never retried, and concurrent
 * prints reach the writer as whole records.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A fixed clock makes the time prefix the same in every expected record.
std::tm fixed_time() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  return t;
}

TEST(Logger, RecordForm) {
  struct Case {
    std::string message, record;
  } cases[] = {
      {"Processing demo", "2026/01/02 03:04:05 Processing demo\n"},
      {"ends in newline\n", "2026/01/02 03:04:05 ends in newline\n"},
      {"", "2026/01/02 03:04:05 \n"},
      {"two\nlines", "2026/01/02 03:04:05 two\nlines\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    core::Logger log(
        [&](std::string_view r) {
          out += r;
          return true;
        },
        fixed_time);
    log.print(c.message);
    EXPECT_EQ(out, c.record);
  }
}

TEST(Logger, PrintfSubstitutesArgumentUnchanged) {
  std::string out;
  core::Logger log(
      [&](std::string_view r) {
        out += r;
        return true;
      },
      fixed_time);
  log.printf("Started State Machine execution | ARN: %s", "arn:%s:x");
  EXPECT_EQ(out, "2026/01/02 03:04:05 Started State Machine execution | ARN: arn:%s:x\n");
}

TEST(Logger, FailedWriteIsDropped) {
  int calls = 0;
  core::Logger log(
      [&](std::string_view) {
        ++calls;
        return false;
      },
      fixed_time);
  log.print("a");
  log.print("b");
  EXPECT_EQ(calls, 2);
}

// The writer appends to a vector without a lock, so the test relies on the logger calling it one
// record at a time: 8 threads × 200 prints give 1600 whole records.
TEST(Logger, RecordsNeverInterleave) {
  std::vector<std::string> records;
  core::Logger log(
      [&](std::string_view r) {
        records.emplace_back(r);
        return true;
      },
      fixed_time);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) log.print("line");
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(records.size(), 1600u);
  for (const auto& r : records) EXPECT_EQ(r, "2026/01/02 03:04:05 line\n");
}

}  // namespace
