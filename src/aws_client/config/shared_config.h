// The shared AWS configuration and credentials files: one profile's settings,
// with the consistency rules of role chains applied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws_client/config/credentials.h"
#include "aws_client/config/env_config.h"
#include "aws_client/config/file_system.h"
#include "core/error.h"

namespace aws {

// Which keys a load reads.
enum class SharedKeys {
  basic,              // shared configuration mode off: the keys read always
  all,                // mode on
  all_but_role_keys,  // mode on, for the monitoring profile "aws_csm"
};

struct SharedConfig : EndpointStyles {
  std::string profile;

  // Static keys, taken from a file only when it holds both ID and secret.
  CredentialsValue creds;
  std::string credential_process;
  std::string web_identity_token_file;

  // Read only in shared configuration mode; the role keys (role_arn,
  // source_profile, role_session_name, external_id, mfa_serial) not for "aws_csm".
  std::string role_arn;
  std::string source_profile_name;
  std::string credential_source;
  std::string role_session_name;
  std::string external_id;
  std::string mfa_serial;
  std::int64_t duration_seconds = 0;  // 0 when absent or not a number
  std::string region;

  bool csm_enabled = false;
  std::string csm_host;
  std::string csm_port;
  std::string csm_client_id;

  // The loaded source profile when `source_profile_name` is set.
  std::shared_ptr<const SharedConfig> source_profile;
};

// Reads `paths` in order (files that cannot be opened or read are skipped)
// and loads `profile` from them, reading the keys that `keys` names. A profile that no file read
// has fails with "SharedConfigProfileNotExistsError"; when no file could be read the result is
// empty settings.
core::Result<SharedConfig> load_shared_config(const FileSystem& fs,
                                              const std::vector<std::string>& paths,
                                              std::string_view profile, SharedKeys keys);

bool is_profile_not_exists(const core::Error& e);

}  // namespace aws
