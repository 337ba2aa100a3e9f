// Fixtures shared by the AWS client tests: a temporary HOME, the capturing
// logger and fixed environments.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aws_client/session.h"
#include "core/env.h"
#include "core/logger.h"
#include "support/capture_log.h"

namespace aws_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "aws_client_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `content` to `rel`, making its folders.
  std::string write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

using CaptureLog = test_support::CaptureLog;

// The three credential variables of the Lambda setting.
inline std::map<std::string, std::string, std::less<>> lambda_vars() {
  return {{"AWS_REGION", "eu-west-1"},
          {"AWS_ACCESS_KEY_ID", "AKIDLAMBDA"},
          {"AWS_SECRET_ACCESS_KEY", "lambda-secret-value"},
          {"AWS_SESSION_TOKEN", "lambda-session-token"}};
}

// A resolver that must not be called.
inline aws::Resolver no_resolver() {
  return [](const std::string& host) -> core::Result<std::vector<std::string>> {
    ADD_FAILURE() << "unexpected name resolution of " << host;
    return core::fail<std::vector<std::string>>(core::make_error("unexpected"));
  };
}

// Session dependencies over a fixed environment and a captured log; HOME
// defaults to an empty temporary folder so no real shared file is read.
struct Harness {
  TempDir home;
  core::MapEnvironment env;
  CaptureLog log;
  aws::Resolver resolve = no_resolver();

  explicit Harness(std::map<std::string, std::string, std::less<>> vars = {})
      : env(std::move(vars)) {
    if (env.get("HOME").empty()) env.set("HOME", home.path());
  }
  Harness(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : Harness(std::map<std::string, std::string, std::less<>>(vars)) {}

  aws::SessionDeps deps() {
    aws::SessionDeps d;
    d.env = &env;
    d.logger = &log.logger();
    d.resolve = resolve;
    return d;
  }

  core::Result<std::shared_ptr<const aws::Session>> make() { return aws::make_session(deps()); }

  // Writes ~/.aws/credentials or ~/.aws/config.
  std::string credentials(const std::string& text) { return home.write(".aws/credentials", text); }
  std::string config(const std::string& text) { return home.write(".aws/config", text); }
};

}  // namespace aws_test
