#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The search for a backend build when no packaged executable sits beside the
// desktop program: a configured path, the user's own installation, a bundle
// provisioned into the project (from a copy or a ZIP in the resource folder),
// the development tree's build, and the executable search path.
namespace vellumor::desktop {

// Fixed places of the search (`project_root` is the manager's).
struct BundlePaths {
  std::filesystem::path provisioned_folder;                   // project_root/tools/backend_bundle
  std::filesystem::path provisioned_program;                  // ... /vellumor-backend
  std::optional<std::filesystem::path> resource_copy_folder;  // resource/backend_bundle
  std::optional<std::filesystem::path> archive;  // resource/vellumor-backend-bundle.zip
  std::filesystem::path development_build;       // project_root/build/bin/vellumor-backend
};

BundlePaths bundle_paths(const std::filesystem::path& project_root,
                         const std::optional<std::filesystem::path>& resource_dir);

// Tries, in order: VELLUMOR_BACKEND_EXE (double quotes stripped from both
// ends), ~/.local/bin, the provisioned bundle, the resource folder's copy
// (copied into the project first), the resource folder's archive (extracted
// into the project first), the development build, then "vellumor-backend" on
// PATH. Returns the first runnable file; logs each accepted or ignored one.
// REQUIRES: the caller holds the manager lock (it may write under tools/).
std::optional<std::filesystem::path> find_backend_build(
    const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& resource_dir);

// True when `path` is a regular file (links followed) that we may execute.
bool is_runnable_backend(const std::filesystem::path& path);

// Copies `source` into `destination` recursively, replacing files; links are
// copied as files, never followed as folders. Stops at the first failure and
// returns its message; nullopt on success.
std::optional<std::string> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

}  // namespace vellumor::desktop
