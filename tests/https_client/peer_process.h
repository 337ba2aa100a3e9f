// Runs a test peer (tests/peers) as a child process: starts it, reads the
// "PORT <n>" line it prints when ready, hands control lines to its stdin,
// collects its log lines from stdout, and kills it when destroyed.
// Header-only, plain C++20 and POSIX; nothing of the product is used.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace test_peers {

using std::chrono::milliseconds;

// The folder holding the peers: the TEST_PEERS_DIR definition, else the
// environment variable of that name.
inline std::string peers_dir() {
#ifdef TEST_PEERS_DIR
  return TEST_PEERS_DIR;
#else
  const char* dir = std::getenv("TEST_PEERS_DIR");
  if (dir == nullptr) throw std::runtime_error("TEST_PEERS_DIR is not set");
  return dir;
#endif
}

// Debian's interpreter: it has the ssl and h2 modules the peers use.
inline std::vector<std::string> python_peer(const std::string& script,
                                            std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", peers_dir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline std::vector<std::string> node_peer(const std::string& script,
                                          std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"node", peers_dir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace detail {

// posix_spawnp with the given stdin/stdout (-1: inherit) and every other
// descriptor above stderr closed, so the child holds no copy of a test's sockets.
inline pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace detail

// Runs a command to its end; returns its exit status (-1 when it did not exit).
inline int run_command(const std::vector<std::string>& argv) {
  const pid_t pid = detail::spawn(argv, -1, -1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh directory under the system's temporary folder, removed with its
// contents when this goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "peers-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Makes the test certificates (certs.py) into `dir`; see tests/peers/README.md
// for the file names ("<dir>/good.pem", "<dir>/leaf.key", "<dir>/ca.pem", ...).
inline void make_certs(const std::string& dir) {
  if (run_command(python_peer("certs.py", {dir})) != 0) {
    throw std::runtime_error("certs.py failed for " + dir);
  }
}

class PeerProcess {
 public:
  static constexpr milliseconds kReadyWait{15000};

  explicit PeerProcess(std::vector<std::string> argv, milliseconds ready_wait = kReadyWait) {
    int control[2];  // a socket pair, so writing to a dead peer raises no SIGPIPE
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(control[0]);
      close(control[1]);
      throw std::runtime_error("pipe failed");
    }
    try {
      pid_ = detail::spawn(argv, control[1], output[1]);
    } catch (...) {
      for (int fd : {control[0], control[1], output[0], output[1]}) close(fd);
      throw;
    }
    close(control[1]);
    close(output[1]);
    stdin_ = control[0];
    stdout_ = output[0];
    reader_ = std::thread([this] { read_stdout(); });

    const auto line = next_line(ready_wait);
    if (!line || line->rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("peer " + argv.at(std::min<std::size_t>(1, argv.size() - 1)) +
                               (line ? " printed \"" + *line + "\" instead of its port"
                                     : " did not print its port in time"));
    }
    port_ = std::stoi(line->substr(5));
  }

  ~PeerProcess() { stop(); }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const noexcept { return port_; }
  pid_t pid() const noexcept { return pid_; }

  // One control line (a newline is added); false when the peer is gone.
  bool send_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = send(stdin_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Ends the peer's stdin: the peers take that as the signal to exit.
  void close_stdin() {
    if (stdin_ >= 0) shutdown(stdin_, SHUT_WR);
  }

  // The next line the peer printed, waiting at most `wait` for it.
  std::optional<std::string> next_line(milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !lines_.empty() || ended_; })) {
      return std::nullopt;
    }
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // The JSON text of the next log line of this kind ("REQ", "CONN", "CONNECT",
  // "SOCKS", ...), skipping lines of other kinds.
  std::optional<std::string> next_record(std::string_view kind, milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      auto line = next_line(std::max(left, milliseconds(0)));
      if (!line) return std::nullopt;
      if (line->size() > kind.size() && line->compare(0, kind.size(), kind) == 0 &&
          (*line)[kind.size()] == ' ') {
        return line->substr(kind.size() + 1);
      }
    }
  }

  // Every line printed so far and not yet taken.
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all(std::make_move_iterator(lines_.begin()),
                                 std::make_move_iterator(lines_.end()));
    lines_.clear();
    return all;
  }

 private:
  // Drains stdout at all times, so a peer never blocks on a full pipe.
  void read_stdout() {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::size_t end;
      std::lock_guard lock(mutex_);
      while ((end = partial.find('\n', start)) != std::string::npos) {
        lines_.emplace_back(partial, start, end - start);
        start = end + 1;
      }
      partial.erase(0, start);
      ready_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_all();
  }

  void stop() {
    if (pid_ > 0) {
      close_stdin();
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();  // the pipe ends with the process
    for (int* fd : {&stdin_, &stdout_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace test_peers
