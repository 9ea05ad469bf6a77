/*
 * Gathers small writes in a 64 KiB buffer and passes them on, in order, to a temporary file. Bytes
 * reach the file only through write_all, which also counts them, so release can report the full
 * size after a last flush. Once released, the object refuses further writes and leaves closing the
 * descriptor to the caller.
 */
#include "infrastructure/export/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vellumor::exporting {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

int unnamed_file() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) throw std::runtime_error("无法创建导出临时文件: " + error.message());
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (folder / "vellumor-export-XXXXXX").string();
  // mkostemp fills in the X's in place, so the unlink below removes the name really created; the
  // open descriptor keeps the file alive.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error(std::string("无法创建导出临时文件: ") + std::strerror(errno));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

SpoolFile::SpoolFile() : fd_(unnamed_file()) { buffer_.reserve(kBufferBytes); }

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoolFile::write(std::string_view bytes) {
  if (fd_ < 0) throw std::runtime_error("导出临时文件已交出");
  // Flushing first keeps the bytes in order. With 60,000 held, 10,000 more would pass 65,536, so
  // the 60,000 go out before the new ones are buffered.
  if (buffer_.size() + bytes.size() > kBufferBytes) flush();
  if (bytes.size() >= kBufferBytes) {
    write_all(bytes);
    return;
  }
  buffer_.append(bytes);
}

void SpoolFile::flush() {
  write_all(buffer_);
  buffer_.clear();
}

void SpoolFile::write_all(std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes sets no errno, so it is reported as a full disk.
      const int cause = written < 0 ? errno : ENOSPC;
      throw std::runtime_error(std::string("写入导出临时文件失败: ") + std::strerror(cause));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::size_t>(written);
  }
}

int SpoolFile::release(std::size_t& size) {
  flush();
  size = size_;
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace vellumor::exporting
