#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The files of one collection folder of the file-backed store, written so
// that a save is all or nothing across both files, and shared safely by the
// two backend processes.
namespace vellumor::vectors {

inline constexpr std::string_view kIndexFileName = "index.faiss";
inline constexpr std::string_view kMetadataFileName = "metadata.json";

// Held for the length of one operation on a collection: an advisory lock on
// a file in the store's lock folder, shared for reads and exclusive for
// changes, so the other backend process waits. Throws std::runtime_error
// when the lock file cannot be made.
class CollectionLock {
 public:
  CollectionLock(const std::filesystem::path& store_root, std::string_view collection,
                 bool shared = false);
  CollectionLock(const CollectionLock&) = delete;
  CollectionLock& operator=(const CollectionLock&) = delete;
  ~CollectionLock();

 private:
  int fd_ = -1;
};

// What a folder's two files were when last read or written: any save
// replaces both files, so a different identity means another process saved.
struct FilesSignature {
  unsigned long long index_inode = 0, metadata_inode = 0;
  long long index_mtime_ns = 0, metadata_mtime_ns = 0;
  long long index_size = 0, metadata_size = 0;
  bool operator==(const FilesSignature&) const = default;
};

// Finishes or undoes a save that was cut short: a save whose both new files
// were complete is carried through, any other one is dropped, so the folder
// again holds one consistent pair. Call under the collection's lock.
void recover_interrupted_save(const std::filesystem::path& folder);

// Whether the folder holds a collection (both files, or a save to finish).
bool holds_collection(const std::filesystem::path& folder);

// The signature of both files; nullopt when either is missing.
std::optional<FilesSignature> files_signature(const std::filesystem::path& folder);

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::filesystem::path& path);

// Writes both files: each to a temporary file that is flushed to the disk,
// then a commit mark, then both renames, then the mark goes. `between_files`
// (tests) runs after the first rename. Returns the new signature. Throws
// std::runtime_error on failure, the old pair then still in place.
FilesSignature save_collection_files(const std::filesystem::path& folder,
                                     const std::string& index_text,
                                     const std::string& metadata_text,
                                     const std::function<void()>& between_files = {});

}  // namespace vellumor::vectors
