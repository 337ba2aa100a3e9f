// File reading behind an interface: start-up tells a file that cannot be
// opened from one that opens but cannot be read, and tests inject their own.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace aws {

class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // The whole content, read from the current position to the end.
  virtual core::Result<std::string> read_all() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens for reading; a relative path refers to the working directory.
  virtual core::Result<std::unique_ptr<OpenFile>> open(const std::string& path) const = 0;
};

// The operating system's files. Errors read "open PATH: reason" and
// "read PATH: reason".
const FileSystem& real_file_system();

// Opens and reads a whole file; either step's error is returned unchanged.
core::Result<std::string> read_file(const FileSystem& fs, const std::string& path);

// Joins the non-empty parts with "/" and normalises the result lexically (no
// repeated "/", no "." parts, ".." folded into its parent).
std::string join_path(std::initializer_list<std::string_view> parts);

}  // namespace aws
