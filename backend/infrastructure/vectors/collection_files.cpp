/*
 * Saves, recovers and fingerprints the two files of a collection, and locks it between processes.
 * A save writes both temporary files, then the commit mark, then renames, and recovery reads that
 * order backwards: with the mark present, leftover temporaries are complete and are renamed;
 * without it they are deleted. Each flush therefore has to stay before the step that relies on it.
 * The functions take no lock themselves, so a caller holds a CollectionLock around them.
 */
#include "infrastructure/vectors/collection_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "infrastructure/persistence/database/storage_state.h"

namespace vellumor::vectors {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kCommitMark = "save.commit";
// Not a valid collection name, so never a collection folder.
constexpr std::string_view kLockFolder = "#locks";

// Names the file by its collection folder and its own name: an error text
// may reach an author, and the data folder's place is nobody's business.
std::string shown_name(const fs::path& path) {
  return (path.parent_path().filename() / path.filename()).string();
}

// Must run straight after the failing call, while errno is still its own.
std::runtime_error system_failure(const std::string& what, const fs::path& path) {
  // A full disk is answered with the author's message, never this text and
  // its path.
  if (errno == ENOSPC || errno == EDQUOT)
    persistence::note_thread_storage_fault(persistence::StorageFault::kFull);
  return std::runtime_error(what + " " + shown_name(path) + ": " + std::strerror(errno));
}

fs::path temp_of(const fs::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kTempSuffix));
}

void write_synced(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw system_failure("cannot create", path);
  std::size_t written = 0;
  // write may take only part of the text, so the loop goes on from the count so far.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which could overwrite errno.
      const auto failure = system_failure("cannot write", path);
      ::close(fd);
      throw failure;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto failure = system_failure("cannot flush", path);
    ::close(fd);
    throw failure;
  }
  ::close(fd);
}

// Flushing a file does not make its name durable; that takes a flush of its folder. This is best
// effort: failures are ignored.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw system_failure("cannot replace", to);
}

std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

long long mtime_ns(const struct stat& info) {
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

}  // namespace

CollectionLock::CollectionLock(const fs::path& store_root, std::string_view collection,
                               bool shared) {
  const fs::path folder = store_root / kLockFolder;
  std::error_code ignored;
  // A failure here is not reported by itself; it shows when the lock file cannot be opened.
  fs::create_directories(folder, ignored);
  const fs::path path = folder / (std::string(collection) + ".lock");
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw system_failure("cannot open lock file", path);
  // flock blocks until the lock is free. A signal can interrupt the wait, which is then resumed.
  // The lock belongs to this open descriptor, so a second exclusive lock on the same collection
  // waits even within one process.
  while (::flock(fd_, shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno != EINTR) {
      // The destructor does not run when a constructor throws, so the descriptor is closed here.
      const auto failure = system_failure("cannot lock", path);
      ::close(fd_);
      throw failure;
    }
  }
}

// The lock file stays on disk. Were it unlinked, one process could hold the old file while another
// locks a new one of the same name.
CollectionLock::~CollectionLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void recover_interrupted_save(const fs::path& folder) {
  std::error_code ignored;
  const bool committed = fs::exists(folder / kCommitMark, ignored);
  bool changed = false;
  for (std::string_view name : {kIndexFileName, kMetadataFileName}) {
    const fs::path temp = temp_of(folder, name);
    // A missing temporary is normal: if the save stopped between the renames, the index is already
    // in place and only the metadata is left to move.
    if (!fs::exists(temp, ignored)) continue;
    if (committed) {
      // If this throws, the mark is still there, so a later call can finish the work.
      rename_or_throw(temp, folder / name);
    } else {
      fs::remove(temp, ignored);
    }
    changed = true;
  }
  if (committed) {
    fs::remove(folder / kCommitMark, ignored);
    changed = true;
  }
  if (changed) sync_folder(folder);
}

bool holds_collection(const fs::path& folder) {
  std::error_code ignored;
  // In a first save cut short after the mark, neither final file need exist yet, but recovery can
  // produce both.
  if (fs::exists(folder / kCommitMark, ignored)) return true;
  return fs::is_regular_file(folder / kIndexFileName, ignored) &&
         fs::is_regular_file(folder / kMetadataFileName, ignored);
}

std::optional<FilesSignature> files_signature(const fs::path& folder) {
  const auto index = stat_of(folder / kIndexFileName);
  const auto metadata = stat_of(folder / kMetadataFileName);
  if (!index || !metadata) return std::nullopt;
  FilesSignature signature;
  signature.index_inode = index->st_ino;
  signature.metadata_inode = metadata->st_ino;
  signature.index_mtime_ns = mtime_ns(*index);
  signature.metadata_mtime_ns = mtime_ns(*metadata);
  signature.index_size = index->st_size;
  signature.metadata_size = metadata->st_size;
  return signature;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + shown_name(path));
  std::string text;
  in.seekg(0, std::ios::end);
  // The size is taken once, up front; if the file turns out shorter, the read fails and the check
  // below throws.
  text.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0, std::ios::beg);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in) throw std::runtime_error("cannot read " + shown_name(path));
  return text;
}

FilesSignature save_collection_files(const fs::path& folder, const std::string& index_text,
                                     const std::string& metadata_text,
                                     const std::function<void()>& between_files) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    throw std::runtime_error("cannot create " + folder.filename().string() + ": " +
                             error.message());
  write_synced(temp_of(folder, kIndexFileName), index_text);
  write_synced(temp_of(folder, kMetadataFileName), metadata_text);
  // From here on the new pair is complete on disk: the mark says so to a
  // reader that finds only one of the two renamed.
  write_synced(folder / kCommitMark, "");
  // Makes the mark and both temporary names durable before a rename replaces anything.
  sync_folder(folder);
  rename_or_throw(temp_of(folder, kIndexFileName), folder / kIndexFileName);
  // An exception from here leaves the mark and the metadata temporary, which is the state recovery
  // completes.
  if (between_files) between_files();
  rename_or_throw(temp_of(folder, kMetadataFileName), folder / kMetadataFileName);
  // The renames must be durable before the mark goes, as without it recovery would delete a
  // temporary that reappeared after a crash.
  sync_folder(folder);
  fs::remove(folder / kCommitMark, error);
  // Taken from the final names after the renames, so it equals what a later files_signature finds
  // while nobody else has saved.
  const auto signature = files_signature(folder);
  if (!signature)
    throw std::runtime_error("collection files vanished after saving " +
                             folder.filename().string());
  return *signature;
}

}  // namespace vellumor::vectors
