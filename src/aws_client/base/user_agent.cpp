/*
 * Assembles the User-Agent text from the client name and version, the compiler that built it, and
 * the operating system and processor chosen by preprocessor checks. The fixed part is built once
 * into a function-local static. The AWS_EXECUTION_ENV suffix is read from the given environment at
 * each call and appended.
 */
#include "aws_client/base/user_agent.h"

namespace aws {

// The static string is built on the first call and reused afterwards.
std::string_view runtime_version() {
#if defined(__clang__)
  static const std::string version = "clang-" + std::to_string(__clang_major__) + "." +
                                     std::to_string(__clang_minor__) + "." +
                                     std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  static const std::string version = "gcc-" + std::to_string(__GNUC__) + "." +
                                     std::to_string(__GNUC_MINOR__) + "." +
                                     std::to_string(__GNUC_PATCHLEVEL__);
#else
  static const std::string version = "c++-" + std::to_string(__cplusplus);
#endif
  return version;
}

// Android also defines __linux__, so it must be tested before linux.
std::string_view os_name() {
#if defined(__ANDROID__)
  return "android";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__sun)
  return "solaris";
#else
  return "unknown";
#endif
}

std::string_view arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
  return "unknown";
#endif
}

const std::string& user_agent_text() {
  static const std::string text = std::string(kClientName) + "/" + std::string(kClientVersion) +
                                  " (" + std::string(runtime_version()) + "; " +
                                  std::string(os_name()) + "; " + std::string(arch_name()) + ")";
  return text;
}

std::string exec_env_suffix(const core::Environment& env) {
  // An unset variable and an empty one both give no suffix.
  const std::string exec_env = env.get("AWS_EXECUTION_ENV");
  return exec_env.empty() ? std::string() : " exec-env/" + exec_env;
}

std::string user_agent_for(const core::Environment& env) {
  return user_agent_text() + exec_env_suffix(env);
}

}  // namespace aws
