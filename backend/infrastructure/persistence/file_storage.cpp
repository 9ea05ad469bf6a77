/*
 * Keeps JSON and text files below one base folder. Paths given to the storage pass check_relative
 * before the disk is touched, and reads and writes then go through whole-file helpers in binary
 * mode. Text reads alone convert line endings; JSON goes to the parser as stored. Plain writes
 * truncate the target in place, while write_text_atomic prepares a sibling file and renames it.
 * Nothing here locks, so callers that write the same path at once must order themselves.
 */
#include "infrastructure/persistence/file_storage.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>

#include "common/json/json_text.h"
#include "common/text/unicode.h"

namespace vellumor::persistence {
namespace {

// Judges the path by its text alone, part by part: "a/../b" is refused although it would end up
// inside, while "a..b" passes because no whole part equals "..".
void check_relative(const std::string& path) {
  const std::filesystem::path relative(path);
  bool escapes =
      relative.is_absolute() || relative.has_root_name() || relative.has_root_directory();
  for (const auto& part : relative) escapes = escapes || part == "..";
  if (escapes) throw UnsafeStoragePathError("Path escapes the storage folder: " + path);
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream buffer;
  // An empty file sets the fail bit of `buffer`, not of `in`; it is not tested, so such a file
  // reads as an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

void write_all(const std::filesystem::path& file, std::string_view content) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushed before the test because the stream's destructor would swallow a late write error. The
  // same test catches a failed open, after which write() does nothing.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// "a\r\nb\rc" becomes "a\nb\nc": a CR always yields one LF, and an LF right after it is skipped.
// The result is never longer than the input, so one reservation is enough.
std::string universal_newlines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Walks `dir` matching the pattern segments from `index` on.
void glob(const std::filesystem::path& base, const std::filesystem::path& dir,
          const std::vector<std::string>& parts, std::size_t index, std::vector<std::string>& out) {
  if (index >= parts.size()) return;
  const std::string& part = parts[index];
  const bool last = index + 1 == parts.size();
  std::error_code error;
  if (part == "**") {
    glob(base, dir, parts, index + 1, out);  // zero folders
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      if (entry.is_directory() && !entry.is_symlink()) glob(base, entry.path(), parts, index, out);
    }
    return;
  }
  // A folder that cannot be opened sets `error` and gives an empty listing instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // Without flags, "*" also matches names that begin with a dot.
    if (fnmatch(part.c_str(), name.c_str(), 0) != 0) continue;
    if (last) {
      if (entry.is_regular_file())
        out.push_back(std::filesystem::relative(entry.path(), base).generic_string());
    } else if (entry.is_directory()) {
      glob(base, entry.path(), parts, index + 1, out);
    }
  }
}

}  // namespace

std::filesystem::path checked_join(const std::filesystem::path& base, const std::string& relative) {
  check_relative(relative);
  return base / relative;
}

FileStorage::FileStorage(std::filesystem::path base_path) : base_path_(std::move(base_path)) {
  std::filesystem::create_directories(base_path_);
}

std::filesystem::path FileStorage::full_path(const std::string& path) const {
  check_relative(path);
  return base_path_ / path;
}

nlohmann::json FileStorage::read_json(const std::string& path) {
  const auto file = full_path(path);
  // Tested apart from the read so that a missing file can be told from an unreadable one.
  // FileNotFoundError derives from the runtime_error thrown for the latter, so a handler for it
  // must come first.
  if (!std::filesystem::exists(file)) throw FileNotFoundError("File not found: " + path);
  return nlohmann::json::parse(read_all(file));
}

void FileStorage::write_json(const std::string& path, const nlohmann::json& data) {
  json_text::DumpOptions options;
  options.ensure_ascii = false;
  options.indent = 2;
  write_all(full_path(path), json_text::dump(data, options));
}

std::string FileStorage::read_text(const std::string& path) {
  const auto file = full_path(path);
  if (!std::filesystem::exists(file)) throw FileNotFoundError("File not found: " + path);
  return universal_newlines(read_all(file));
}

void FileStorage::write_text(const std::string& path, std::string_view content) {
  write_all(full_path(path), content);
}

void FileStorage::write_text_atomic(const std::string& path, std::string_view content) {
  const auto file = full_path(path);
  auto temporary = file;
  // "a/notes.txt" is prepared as "a/notes.tmp"; the same folder keeps the later rename within one
  // file system.
  temporary.replace_extension(".tmp");
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  int failure = 0;
  // write() may take only part: if 4096 of 10000 bytes go out, the next turn offers the remaining
  // 5904. An interrupted call is repeated, and a return of 0 counts as EIO so that the loop cannot
  // spin.
  while (failure == 0 && written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = n < 0 ? errno : EIO;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data. The error code is saved at once because close() and remove() may change
  // errno.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(failure));
  }
  // rename() replaces an existing target in one step (on Windows this needs
  // MoveFileEx with MOVEFILE_REPLACE_EXISTING).
  std::filesystem::rename(temporary, file);
}

bool FileStorage::exists(const std::string& path) {
  std::error_code error;
  // A failed lookup answers false, but an escaping path still throws; a folder counts as existing.
  return std::filesystem::exists(full_path(path), error);
}

void FileStorage::delete_(const std::string& path) {
  const auto file = full_path(path);
  std::error_code error;
  if (std::filesystem::exists(file, error)) std::filesystem::remove(file);
}

std::vector<std::string> FileStorage::list_files(const std::string& pattern) {
  check_relative(pattern);
  std::vector<std::string> parts = text::split(pattern, "/");
  std::vector<std::string> files;
  glob(base_path_, base_path_, parts, 0, files);
  return files;
}

}  // namespace vellumor::persistence
