/*
 * Loads one profile's settings from a list of parsed INI files and applies the rules that keep
 * role chains consistent. load_shared_config reads and parses each path, skipping files it cannot
 * read but failing on any that do not parse, then passes the parsed files to a Loader.
 * Loader::load merges the profile's section from every file in order through apply, so a later
 * file overrides an earlier one. It then checks that the role keys and the credential kinds fit
 * together, and loads any named source profile by calling itself. chain_ is shared across those
 * recursive calls, so one Loader serves exactly one top-level load.
 */
#include "aws_client/config/shared_config.h"

#include <charconv>
#include <set>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "aws_client/config/ini.h"

namespace aws {

namespace {

struct LoadedFile {
  std::string path;
  IniFile ini;
};

class Loader {
 public:
  Loader(std::vector<LoadedFile> files, SharedKeys keys) : files_(std::move(files)), keys_(keys) {}

  core::Result<SharedConfig> load(const std::string& profile) {
    SharedConfig cfg;
    cfg.profile = profile;
    bool found = false;
    for (const auto& f : files_) {
      // Each file contributes at most one section: the bare profile name is tried first, and
      // "profile <name>" is used only when the bare name is absent from that file.
      const IniSection* s = f.ini.find(profile);
      if (s == nullptr) s = f.ini.find("profile " + profile);
      if (s == nullptr) continue;
      found = true;
      // The first error from apply ends the load, and the files after it are not merged.
      if (auto err = apply(*s, f.path, cfg)) return core::fail<SharedConfig>(err);
    }
    if (!found) {
      return core::fail<SharedConfig>(
          coded_error(std::string(codes::kProfileNotExists), texts::kNoProfile + profile));
    }

    // A profile met again along a chain of source profiles only supplies its
    // own credentials; this also ends chains that loop.
    bool seen_before = !chain_.insert(profile).second;
    if (seen_before) {
      cfg.role_arn.clear();
      cfg.external_id.clear();
      cfg.mfa_serial.clear();
      cfg.role_session_name.clear();
      cfg.source_profile_name.clear();
    } else if (cfg.role_arn.empty()) {
      const char* kind = !cfg.source_profile_name.empty()       ? "source_profile"
                         : !cfg.credential_source.empty()       ? "credential_source"
                         : !cfg.web_identity_token_file.empty() ? "web_identity_token_file"
                                                                : nullptr;
      if (kind != nullptr) {
        return core::fail<SharedConfig>(coded_error(std::string(codes::kCredentialRequiresArn),
                                                    texts::role_arn_required(kind, profile)));
      }
    }

    // Each bool converts to 0 or 1, so the kinds are counted. A profile with both source_profile
    // and credential_process gives 2 and fails. A revisited profile has already lost
    // source_profile_name, so that key does not count for it.
    int kinds = !cfg.source_profile_name.empty() + !cfg.credential_source.empty() +
                !cfg.credential_process.empty() + !cfg.web_identity_token_file.empty();
    if (kinds > 1) {
      return core::fail<SharedConfig>(
          coded_error(std::string(codes::kSharedConfigErr), texts::kSourceKindsCombined));
    }

    // The other three kinds are already empty after the check above; only static keys can still be
    // here, and they are dropped in favour of the source profile.
    if (!cfg.source_profile_name.empty()) {
      cfg.creds = {};
      cfg.credential_source.clear();
      cfg.credential_process.clear();
      cfg.web_identity_token_file.clear();
      // The recursive call shares chain_, so a loop such as a -> b -> a reaches the second "a" as
      // seen before. Its role keys are cleared there, which ends the recursion.
      auto src = load(cfg.source_profile_name);
      bool no_creds = false;
      if (!src.ok()) {
        // A missing source profile is turned into the "without credentials" failure below; any
        // other error is returned unchanged.
        if (!is_profile_not_exists(src.error)) return src;
        no_creds = true;
      } else {
        const SharedConfig& s = src.value;
        // A source counts as having no credentials when it sets no kind of its own and its static
        // keys are not usable.
        no_creds = s.source_profile_name.empty() && s.credential_source.empty() &&
                   s.credential_process.empty() && s.web_identity_token_file.empty() &&
                   !s.creds.usable();
      }
      if (no_creds) {
        return core::fail<SharedConfig>(coded_error(
            std::string(codes::kSharedConfigAssumeRole),
            texts::source_profile_without_credentials(cfg.role_arn, cfg.source_profile_name)));
      }
      cfg.source_profile = std::make_shared<const SharedConfig>(std::move(src.value));
    }
    return {std::move(cfg), {}};
  }

 private:
  // Copies one section's keys into cfg. A key absent from the section leaves cfg as it was, which
  // is how the files merge. basic reads the static keys, credential_process,
  // web_identity_token_file and the csm keys. all_but_role_keys also reads credential_source,
  // duration_seconds, region and the endpoint styles. all reads the role keys as well. An empty
  // error means success.
  core::Error apply(const IniSection& s, const std::string& path, SharedConfig& cfg) const {
    auto get = [&](std::string_view key) -> const std::string* {
      auto it = s.find(key);
      return it == s.end() ? nullptr : &it->second;
    };
    // A key in a later file replaces the earlier one, also with an empty value.
    auto set_text = [&](std::string_view key, std::string& out) {
      if (const std::string* v = get(key)) out = *v;
    };

    const std::string* id = get("aws_access_key_id");
    const std::string* secret = get("aws_secret_access_key");
    // Static keys are replaced only as a pair; an ID without a secret leaves earlier creds
    // untouched, and a missing token becomes empty.
    if (id != nullptr && secret != nullptr) {
      const std::string* token = get("aws_session_token");
      cfg.creds = {*id, *secret, token != nullptr ? *token : std::string()};
    }
    set_text("credential_process", cfg.credential_process);
    set_text("web_identity_token_file", cfg.web_identity_token_file);

    if (keys_ != SharedKeys::basic) {
      if (keys_ == SharedKeys::all) {
        set_text("role_arn", cfg.role_arn);
        set_text("source_profile", cfg.source_profile_name);
        set_text("role_session_name", cfg.role_session_name);
        set_text("external_id", cfg.external_id);
        set_text("mfa_serial", cfg.mfa_serial);
      }
      set_text("credential_source", cfg.credential_source);
      if (const std::string* v = get("duration_seconds")) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        // The value must be wholly a decimal integer: "3600" gives 3600, while "3600s" or an empty
        // value gives 0.
        cfg.duration_seconds = (ec == std::errc() && end == v->data() + v->size()) ? n : 0;
      }
      set_text("region", cfg.region);
      for (const auto& st : kEndpointStyleSettings) {
        const std::string* v = get(st.key);
        if (v == nullptr) continue;
        auto r = parse_endpoint_style(*v, st.setting);
        if (!r.ok()) {
          // An endpoint style that does not parse fails the whole load, and the message names the
          // key and the file's path.
          return core::make_error(texts::shared_setting_failed(st.key, path, r.error.text()));
        }
        cfg.*st.field = r.value;
      }
    }

    // Only the exact text "true" enables it; "True" or any other value sets false, which also
    // overrides a "true" from an earlier file.
    if (const std::string* v = get("csm_enabled")) cfg.csm_enabled = *v == "true";
    set_text("csm_host", cfg.csm_host);
    set_text("csm_port", cfg.csm_port);
    set_text("csm_client_id", cfg.csm_client_id);
    return {};
  }

  std::vector<LoadedFile> files_;
  SharedKeys keys_;
  // The profile names this Loader has already loaded, shared by all the recursive loads of one
  // chain.
  std::set<std::string> chain_;
};

}  // namespace

// True only for a CodedError that carries the profile-not-exists code.
bool is_profile_not_exists(const core::Error& e) {
  const auto* c = e.as<CodedError>();
  return c != nullptr && c->code() == codes::kProfileNotExists;
}

core::Result<SharedConfig> load_shared_config(const FileSystem& fs,
                                              const std::vector<std::string>& paths,
                                              std::string_view profile, SharedKeys keys) {
  std::vector<LoadedFile> files;
  for (const auto& path : paths) {
    auto text = read_file(fs, path);
    if (!text.ok()) continue;  // missing or unreadable files are passed over silently
    auto ini = parse_ini(text.value);
    // A file that reads but does not parse fails the whole load, unlike one that cannot be read.
    if (!ini.ok()) {
      return core::fail<SharedConfig>(coded_error(std::string(codes::kSharedConfigLoadError),
                                                  texts::kConfigFileFailed + path, ini.error));
    }
    files.push_back({path, std::move(ini.value)});
  }
  // With no readable file the profile is never looked up, so even an unknown profile yields empty
  // settings rather than a not-exists error.
  if (files.empty()) {
    SharedConfig empty;
    empty.profile = std::string(profile);
    return {std::move(empty), {}};
  }
  return Loader(std::move(files), keys).load(std::string(profile));
}

}  // namespace aws
