#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

// An append-only UTF-8 log file that rolls over by size: when a line would
// make the file reach `max_bytes`, the file becomes "<name>.1", older numbered
// files move up by one, and the oldest beyond `backup_count` is dropped.
// `max_bytes` 0 never rolls; `backup_count` 0 keeps one growing file.
// Not thread-safe: the owning sink serialises writes.
namespace vellumor::logging {

class RotatingFile {
 public:
  // Opens (creating) the file for appending. Throws std::system_error.
  RotatingFile(std::filesystem::path path, long long max_bytes, long long backup_count);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Appends `line` and a line break, then flushes unless `flush` is false
  // (the caller flushes once after a batch of lines).
  void write_line(std::string_view line, bool flush = true);
  void flush();

  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void roll_over();

  const std::filesystem::path path_;
  const long long max_bytes_;
  const long long backup_count_;
  std::FILE* file_ = nullptr;
  long long size_ = 0;
};

}  // namespace vellumor::logging
