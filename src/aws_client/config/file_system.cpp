/*
 * Implements FileSystem with POSIX open and read, retrying calls that a signal interrupts, and
 * adds a lexical path joiner. real_file_system hands out one shared PosixFileSystem. Each open
 * yields a PosixFile that owns its descriptor and closes it when destroyed. read_file chains the
 * two steps, so an open failure and a read failure keep their different texts.
 */
#include "aws_client/config/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "aws_client/base/fixed_texts.h"
#include "core/fd.h"

namespace aws {

namespace {

// The error number is passed in, taken from errno by the caller right after the failing call, and
// the error is tagged with the path error kind.
core::Error os_error(std::string_view op, const std::string& path, int err) {
  return core::make_error(std::string(op) + " " + path + ": " + std::strerror(err),
                          texts::kPathErrorKind);
}

class PosixFile final : public OpenFile {
 public:
  PosixFile(core::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  core::Result<std::string> read_all() override {
    std::string out;
    char buf[16384];
    for (;;) {
      // Reads in 16 KiB chunks until read returns 0 at end of file; the whole content is held in
      // memory.
      const ssize_t n = core::retry_eintr([&] { return ::read(fd_.get(), buf, sizeof buf); });
      if (n < 0) return core::fail<std::string>(os_error("read", path_, errno));
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return {std::move(out), {}};
  }

 private:
  core::UniqueFd fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  core::Result<std::unique_ptr<OpenFile>> open(const std::string& path) const override {
    core::UniqueFd fd(
        core::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return core::fail<std::unique_ptr<OpenFile>>(os_error("open", path, errno));
    return {std::make_unique<PosixFile>(std::move(fd), path), {}};
  }
};

}  // namespace

const FileSystem& real_file_system() {
  // A function-local static: it is built once, on first use, with thread-safe initialisation.
  static const PosixFileSystem fs;
  return fs;
}

core::Result<std::string> read_file(const FileSystem& fs, const std::string& path) {
  auto f = fs.open(path);
  if (!f.ok()) return core::fail<std::string>(f.error);
  return f.value->read_all();
}

// Example: {"/home/u", "..", ".aws", "config"} joins to "/home/u/../.aws/config"; the ".." pops
// "u", giving "/home/.aws/config". All-empty parts return the empty text.
std::string join_path(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return {};
  bool rooted = joined.front() == '/';
  std::vector<std::string_view> segs;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // In a relative path a leading ".." is kept and further ones stack on it, so "../../x" stays
      // as written. Under the root it is dropped, so "/../x" becomes "/x".
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(segs[i]);
  }
  // A relative path that folds to nothing, such as "a/..", becomes ".".
  if (out.empty())
    out.push_back('.');  // (assigning a literal here trips a false -Wrestrict in GCC 12)
  return out;
}

}  // namespace aws
