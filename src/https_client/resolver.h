// Name resolution of the client's own, off the thread that drives the
// transfers: from /etc/hosts and by DNS to the servers of /etc/resolv.conf,
// in the order of /etc/nsswitch.conf's hosts line, through c-ares. A lookup
// runs on a thread of its own and never blocks its caller; whoever no longer
// wants its result simply drops it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "core/error.h"

namespace https {

// What a lookup goes by.
struct ResolverConfig {
  // "address:port", an IPv6 address in brackets.
  std::vector<std::string> servers;
  std::vector<std::string> search;
  int ndots = 1;
  int timeout_ms = 5000;  // for one question to one server
  int attempts = 2;       // rounds over the servers
  bool rotate = false;
  // The sources in order: 'f' for /etc/hosts, 'b' for DNS.
  std::string lookups = "bf";
};

// Reads resolv.conf's text (nullopt: the file is missing). Without a
// nameserver line the servers are 127.0.0.1:53 and [::1]:53; without a search
// or domain line the search list is the domain of `hostname`, if it has one.
ResolverConfig parse_resolv_conf(const std::optional<std::string>& text, std::string_view hostname);

// The order of /etc/hosts ('f') and DNS ('b'). LOCALDOMAIN set (even empty),
// or RES_OPTIONS or HOSTALIASES non-empty: hosts first, without looking at
// nsswitch.conf. Otherwise the order of "files" and "dns" on nsswitch.conf's
// hosts line; DNS first when the file or the line is missing.
std::string lookup_order(const core::Environment& env,
                         const std::optional<std::string>& nsswitch_conf);

// A lookup's outcome: the addresses in the order to dial them (numeric text),
// or the failure, whose text is "dial tcp: lookup HOST: ..." and which says
// whether it is temporary.
struct LookupResult {
  std::vector<std::string> addresses;
  core::Error error;
};

// The failure for a lookup of `host` that c-ares ended with `status`.
core::Error lookup_failure(const std::string& host, int status);
// The failures of a lookup that ran out of time, and of one that could not
// be started for want of memory.
core::Error lookup_timed_out(const std::string& host);
core::Error lookup_out_of_memory(const std::string& host);

// The files the system's configuration is read from.
struct ResolverFiles {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string nsswitch_conf = "/etc/nsswitch.conf";
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(LookupResult)>;

  // The system's configuration: the variables and nsswitch.conf are read at
  // the first lookup, resolv.conf then and again whenever it has changed,
  // which is looked at no more than once every 5 s. `env` must outlive every
  // call of `lookup`.
  static std::shared_ptr<Resolver> system(const core::Environment& env, ResolverFiles files = {},
                                          std::function<Clock::time_point()> now = Clock::now);
  // A configuration fixed once and for all.
  static std::shared_ptr<Resolver> fixed(ResolverConfig config);

  // Looks `host` up on another thread and calls `done` there, once, with the
  // result; a lookup of the same name already under way is shared. `done`
  // only hands the result on: it must not
  // block. When no thread can be started, `done` runs here with the failure.
  // No lookup runs longer than `limit`.
  void lookup(const std::string& host, Done done);

  // The configuration the next lookup goes by.
  ResolverConfig config();

  static constexpr std::chrono::seconds limit{30};

 private:
  struct Source;
  Resolver() = default;
  void deliver(const std::string& host, const LookupResult& result);

  std::mutex mu_;
  std::unique_ptr<Source> source_;  // null: `config_` is fixed
  ResolverConfig config_;
  std::unordered_map<std::string, std::vector<Done>> pending_;

 public:
  ~Resolver();
};

}  // namespace https
