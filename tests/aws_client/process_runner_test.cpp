#include "aws_client/config/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "aws_client/base/errors.h"
#include "aws_client/config/credential_sources.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, OutputAndStatus) {
  auto r = aws::run_shell_command("printf 'out'; printf 'err' >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.out, "out");
  EXPECT_EQ(r.value.err, "err");
  EXPECT_EQ(r.value.exit_status, 3);

  auto sig = aws::run_shell_command("kill -TERM $$");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig.value.exit_status, 128 + SIGTERM);

  // Standard input is empty, not this process's.
  auto in = aws::run_shell_command("cat; echo done");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in.value.out, "done\n");
}

TEST(ProcessRunner, Bounds) {
  aws::ProcessLimits small;
  small.max_stdout = 1000;
  small.kept_stderr = 10;
  auto big = aws::run_shell_command("head -c 100000 /dev/zero", small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error.text(), "output exceeds 1000 bytes");

  auto noisy = aws::run_shell_command("head -c 100000 /dev/zero | tr '\\0' e >&2; echo ok", small);
  ASSERT_TRUE(noisy.ok()) << noisy.error.text();
  EXPECT_EQ(noisy.value.err, "eeeeeeeeee");
  EXPECT_TRUE(noisy.value.err_truncated);
  EXPECT_EQ(noisy.value.out, "ok\n");
}

// Running: it exists and is not a zombie waiting for its new parent.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The pid the command wrote, once it has ended; 0 when it wrote none.
pid_t read_pid(const std::string& path) {
  std::ifstream f(path);
  pid_t pid = 0;
  return f >> pid && pid > 0 ? pid : 0;
}

void expect_gone(pid_t pid) {
  ASSERT_GT(pid, 0);
  // Killed group members are reaped by their new parent; allow it time, on
  // a loaded machine too. Only a member that outlived its group (a 300 s
  // sleep) would take longer.
  for (int i = 0; i < 6000 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid)) << pid;
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
  aws_test::TempDir dir;
  std::string pidfile = dir / "child.pid";
  // On a loaded machine the limit may pass before the shell has written the
  // child's pid; the run is then made again with a longer limit.
  pid_t pid = 0;
  for (auto limit = 300ms; pid == 0 && limit <= 19200ms; limit *= 4) {
    aws::ProcessLimits quick;
    quick.time = limit;
    auto start = std::chrono::steady_clock::now();
    auto r = aws::run_shell_command("sleep 300 & echo $! > " + pidfile + "; wait", quick);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.text(), "timed out after " + std::to_string(limit.count()) + " ms");
    EXPECT_LT(took, 150s);  // well before the sleep would end
    pid = read_pid(pidfile);
  }
  expect_gone(pid);
}

TEST(ProcessRunner, LeftoversEndWithTheShell) {
  aws_test::TempDir dir;
  std::string pidfile = dir / "child.pid";
  // The background child keeps the output pipe open; the run still ends
  // when the shell does, and the child does not outlive it.
  auto start = std::chrono::steady_clock::now();
  auto r = aws::run_shell_command("sleep 300 & echo $! > " + pidfile + "; echo hi");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150s);  // well before the sleep would end
  EXPECT_EQ(r.value.out, "hi\n");
  expect_gone(read_pid(pidfile));
}

TEST(ProcessSource, Failures) {
  struct Case {
    const char* what;
    std::string command;
    std::string want;
  } cases[] = {
      {"exit 1 with stderr", "echo 'token expired, run login' >&2; exit 1",
       "CredentialProcessError: credential process exited with status 1: token expired, run "
       "login"},
      {"exit 2 silent", "exit 2",
       "CredentialProcessError: credential process exited with status 2"},
      {"not found", "/nonexistent/creds-helper",
       "CredentialProcessError: credential process exited with status 127: /bin/sh: 1: "
       "/nonexistent/creds-helper: not found"},
      {"bad json", "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"sekrit\"'",
       "CredentialProcessError: credential process output is unusable: the output is not a "
       "credentials object: unexpected end of JSON input"},
      {"wrong version",
       "echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"sekrit\"}'",
       "CredentialProcessError: credential process output is unusable: the output's Version is "
       "not 1"},
      {"missing secret", "echo '{\"Version\":1,\"AccessKeyId\":\"A\"}'",
       "CredentialProcessError: credential process output is unusable: the output has no "
       "SecretAccessKey"},
  };
  for (const auto& c : cases) {
    aws::ProcessSource s(c.command);
    auto r = s.fetch();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error.text(), c.want) << c.what;
    EXPECT_EQ(r.error.text().find("sekrit"), std::string::npos);
  }

  aws::ProcessLimits quick;
  quick.time = 200ms;
  aws::ProcessSource hang("sleep 30", aws::Clock::now, quick);
  EXPECT_EQ(hang.fetch().error.text(),
            "CredentialProcessError: credential process failed: timed out after 200 ms");

  // Long standard error is cut.
  aws::ProcessSource loud("head -c 5000 /dev/zero | tr '\\0' x >&2; exit 1");
  std::string text = loud.fetch().error.text();
  EXPECT_LT(text.size(), 1200u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");
}

TEST(ProcessSource, Success) {
  aws::ProcessSource s(
      "printf '%s' '{\"Version\":1,\"AccessKeyId\":\"AKP\",\"SecretAccessKey\":\"ps\","
      "\"SessionToken\":\"pt\",\"Expiration\":\"2030-01-01T00:00:00Z\"}'");
  auto r = s.fetch();
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.value.access_key_id, "AKP");
  EXPECT_EQ(r.value.value.session_token, "pt");
  EXPECT_EQ(r.value.expires_at, aws::Clock::from_time_t(1893456000));

  // Run anew at each fetch.
  aws_test::TempDir dir;
  std::string counter = dir / "n";
  aws::ProcessSource counting("echo x >> " + counter +
                              "; printf '{\"Version\":1,\"AccessKeyId\":\"K%s\","
                              "\"SecretAccessKey\":\"s\"}' $(wc -l < " +
                              counter + ")");
  EXPECT_EQ(counting.fetch().value.value.access_key_id, "K1");
  EXPECT_EQ(counting.fetch().value.value.access_key_id, "K2");
}

}  // namespace
