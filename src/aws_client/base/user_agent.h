// The client's "User-Agent" text. It goes on every request the client makes:
// the StartExecution call and the credential sources' requests alike.
#pragma once

#include <string>
#include <string_view>

#include "core/env.h"

namespace aws {

// The client's product token.
inline constexpr std::string_view kClientName = "sfn-starter";
inline constexpr std::string_view kClientVersion = "1.0.0";

// The compiler and its version, standing for the run-time the client runs on.
std::string_view runtime_version();
// The operating system and the processor architecture the client was built
// for, by the names "linux" and "amd64" have among them; "unknown" for one
// not listed.
std::string_view os_name();
std::string_view arch_name();

// "sfn-starter/1.0.0 (gcc-12.2.0; linux; amd64)", made once.
const std::string& user_agent_text();

// " exec-env/" and AWS_EXECUTION_ENV when that is set and not empty, else
// nothing; the variable is read anew at each call.
std::string exec_env_suffix(const core::Environment& env);

// user_agent_text() and exec_env_suffix(env).
std::string user_agent_for(const core::Environment& env);

}  // namespace aws
