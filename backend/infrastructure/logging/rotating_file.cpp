/*
 * Appends lines to a file and keeps a running byte count, so the size check before each write
 * needs no file system call. Reaching the limit closes the file, shifts the numbered copies and
 * reopens the path, which reads the count afresh.
 */
#include "infrastructure/logging/rotating_file.h"

#include <cerrno>
#include <system_error>

namespace vellumor::logging {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path path, long long max_bytes, long long backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open();
}

RotatingFile::~RotatingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void RotatingFile::open() {
  file_ = std::fopen(path_.c_str(), "ab");
  if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), path_.string());
  std::error_code error;
  auto size = fs::file_size(path_, error);
  size_ = error ? 0 : static_cast<long long>(size);
}

void RotatingFile::roll_over() {
  // Without backups there is nothing to roll into: the file keeps growing.
  if (backup_count_ <= 0) return;
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ignored;  // a missing numbered file is the usual case
  auto numbered = [&](long long index) {
    return fs::path(path_.string() + "." + std::to_string(index));
  };
  fs::remove(numbered(backup_count_), ignored);
  // Runs from the highest index down so that no copy is overwritten before it has moved: with
  // three backups, .3 is removed, .2 becomes .3, then .1 becomes .2.
  for (long long index = backup_count_ - 1; index >= 1; --index) {
    if (fs::exists(numbered(index), ignored))
      fs::rename(numbered(index), numbered(index + 1), ignored);
  }
  fs::rename(path_, numbered(1), ignored);
  open();
}

void RotatingFile::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFile::write_line(std::string_view line, bool flush) {
  const long long record_size = static_cast<long long>(line.size()) + 1;
  // An empty file never rolls, so a line longer than the limit is still written whole. With a
  // limit of 100 and 90 bytes held, a 9-byte line counts as 10 and rolls first.
  if (max_bytes_ > 0 && size_ > 0 && size_ + record_size >= max_bytes_) roll_over();
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  if (flush) std::fflush(file_);
  size_ += record_size;
}

}  // namespace vellumor::logging
