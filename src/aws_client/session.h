// Making the AWS session: the configuration every request relies on, built
// once at start from the environment and the shared AWS files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws_client/call/session_config.h"
#include "aws_client/config/credential_sources.h"
#include "aws_client/config/credentials.h"
#include "aws_client/config/file_system.h"
#include "core/env.h"
#include "core/error.h"
#include "core/logger.h"

namespace aws {

// Name resolution: the textual addresses of a host, or the resolver's error.
using Resolver = std::function<core::Result<std::vector<std::string>>(const std::string& host)>;

// The resolver the HTTPS client looks names up with. Errors read
// "lookup HOST: reason".
core::Result<std::vector<std::string>> system_resolve(const std::string& host);

// What making the session reads and writes; the defaults are the process's.
struct SessionDeps {
  const core::Environment* env = &core::process_environment();
  const FileSystem* files = &real_file_system();
  core::Logger* logger = &core::aws_log();
  Resolver resolve = system_resolve;
  NowFn now = Clock::now;
  // The transport of every credential source's requests; null: the
  // process's one HTTPS client. AWS STS goes the way of every AWS call; the
  // container and instance endpoints' requests are marked direct, so that
  // no proxy sees their answers.
  std::shared_ptr<https::Transport> transport;
  // Signs AssumeRole requests; unset: Signature Version 4 with a signer of
  // the session's own.
  SignFn sign;
};

// Makes the session; the first failure ends it and is returned. In the
// Lambda setting (region and credentials in the environment, no files) it
// writes nothing, starts no thread and touches no network.
core::Result<std::shared_ptr<const Session>> make_session(const SessionDeps& deps = {});

}  // namespace aws
