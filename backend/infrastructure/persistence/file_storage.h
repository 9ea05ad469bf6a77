#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {

// A read of a file that does not exist: "File not found: " and the relative path.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A relative path that would leave the storage folder (absolute, or with a
// ".." part): "Path escapes the storage folder: " and the path.
class UnsafeStoragePathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `base` joined with a relative path that must stay below it (no absolute
// path, root or ".." part). Throws UnsafeStoragePathError otherwise.
std::filesystem::path checked_join(const std::filesystem::path& base, const std::string& relative);

// JSON and text files under one base folder. Every path is relative to it.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Throws FileNotFoundError when missing; JSON errors pass on.
  virtual nlohmann::json read_json(const std::string& path) = 0;
  virtual void write_json(const std::string& path, const nlohmann::json& data) = 0;
  // Throws FileNotFoundError when missing. CR LF and CR read as LF.
  virtual std::string read_text(const std::string& path) = 0;
  virtual void write_text(const std::string& path, std::string_view content) = 0;
  virtual bool exists(const std::string& path) = 0;
  // A missing file is no error.
  virtual void delete_(const std::string& path) = 0;
  // Regular files matching the glob pattern ("*.json"; "**" crosses folders),
  // relative to the base folder with "/" separators, in listing order.
  virtual std::vector<std::string> list_files(const std::string& pattern = "*") = 0;
};

// The file-system storage. Every path argument may throw UnsafeStoragePathError.
class FileStorage final : public StorageBackend {
 public:
  // Creates `base_path` with its parents when missing.
  explicit FileStorage(std::filesystem::path base_path);

  const std::filesystem::path& base_path() const { return base_path_; }

  nlohmann::json read_json(const std::string& path) override;
  // UTF-8, non-ASCII unescaped, indented by 2; missing folders are created.
  void write_json(const std::string& path, const nlohmann::json& data) override;
  std::string read_text(const std::string& path) override;
  void write_text(const std::string& path, std::string_view content) override;
  // Writes a sibling temporary file (the extension replaced by ".tmp"),
  // flushes it to disk and renames it over `path` in one step, so a reader sees
  // the old content or the new, never a part.
  void write_text_atomic(const std::string& path, std::string_view content);
  bool exists(const std::string& path) override;
  void delete_(const std::string& path) override;
  std::vector<std::string> list_files(const std::string& pattern = "*") override;

 private:
  std::filesystem::path full_path(const std::string& path) const;

  const std::filesystem::path base_path_;
};

}  // namespace vellumor::persistence
