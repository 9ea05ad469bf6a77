/*
 * Creates folders and database files with owner-only modes, and tightens files that are already
 * there. The modes are given at creation, so a new file or folder is not open to others even for a
 * moment.
 */
#include "infrastructure/config/private_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace vellumor::paths {

namespace fs = std::filesystem;

void create_private_directories(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code error;
  // Climbs from the folder to its nearest existing ancestor, collecting what is missing; the loop
  // below then creates it from the outermost inwards.
  for (fs::path current = fs::absolute(folder); !current.empty(); current = current.parent_path()) {
    if (fs::exists(current, error)) break;
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the same folder in between.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create folder", *it,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  if (!fs::is_directory(folder, error)) {
    throw fs::filesystem_error("not a folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

void secure_database_file(const fs::path& file) {
  const std::string text = file.string();
  if (text.empty() || text == ":memory:" || text.rfind("file:", 0) == 0)
    return;  // no file of its own
  // O_EXCL makes this succeed just for a file created here; an existing one goes on to the mode
  // check.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = file.string() + suffix;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
      continue;
    // Mode 0644 becomes 0600.
    if ((info.st_mode & 077) != 0) ::chmod(path.c_str(), info.st_mode & 0700);
  }
}

}  // namespace vellumor::paths
