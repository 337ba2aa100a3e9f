// Client-side monitoring: one JSON record per UDP datagram to a local agent,
// handed over through a bounded queue so that no request ever waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/fd.h"

namespace aws {

struct MonitorSettings {
  std::string host;  // empty or "localhost" (any case): the IPv4 loopback address
  std::string port;  // empty: 31000
  std::string client_id;
};

// "127.0.0.1:31000" for the defaults; a host holding ":" goes in brackets.
std::string monitor_address(const MonitorSettings& s);

class Monitor {
 public:
  using Sink = std::function<void(std::string_view datagram)>;
  static constexpr std::size_t kQueueLimit = 100;

  // Connects a UDP socket to the agent's address and starts the sender.
  // Fails with the socket error ("dial udp ADDRESS: reason").
  static core::Result<std::shared_ptr<Monitor>> start(const MonitorSettings& settings);

  // A monitor whose sender hands each record to `sink` (send errors are the
  // sink's to ignore); it owns `fd`, the socket the sink sends on, if any.
  Monitor(MonitorSettings settings, Sink sink, core::UniqueFd fd = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Queues one record without waiting; false when the queue is full and the
  // record is dropped.
  bool post(std::string record);

  const std::string& client_id() const { return settings_.client_id; }
  std::string address() const { return monitor_address(settings_); }

 private:
  void run();

  MonitorSettings settings_;
  Sink sink_;
  core::UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread sender_;
};

}  // namespace aws
