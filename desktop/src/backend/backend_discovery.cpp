/*
 * Finds the backend program to start by trying places in a fixed order and returning the first
 * that is a runnable file. The order is the VELLUMOR_BACKEND_EXE setting, the user's ~/.local/bin,
 * the bundle under the project's tools folder, the resource folder's bundle copy and zip, the
 * development build, and PATH. The two resource steps do not run the program in place: they write
 * it into the tools folder and then check it there. A step that fails is logged and the search
 * goes on.
 */
#include "backend/backend_discovery.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "backend/backend_paths.h"
#include "backend/bundle_archive.h"
#include "platform/log.h"

namespace vellumor::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleFolder = "backend_bundle";
constexpr std::string_view kBundleArchive = "vellumor-backend-bundle.zip";

// A missing file is passed over silently, while one that exists but cannot be run is logged, so a
// broken install leaves a trace. Both give nullopt and let the caller try the next place.
std::optional<fs::path> try_backend_candidate(std::string_view label, const fs::path& path) {
  if (!entry_exists(path)) return std::nullopt;
  if (is_runnable_backend(path)) {
    log::info(log::kBackendTarget, "🛠️ 使用{}: {}", label, path.string());
    return path;
  }
  log::warn(log::kBackendTarget, "忽略{}，不是可执行的后端程序: {}", label, path.string());
  return std::nullopt;
}

std::string strip_quotes(std::string text) {
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

std::optional<fs::path> search_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  std::string_view folders(path_env);
  while (!folders.empty()) {
    std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // Moves past this entry before the checks below, so that `continue` still makes progress. With
    // no colon left the rest becomes empty and the loop ends after this entry.
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    // An empty entry would mean the working folder; never run from there.
    if (folder.empty() || folder.front() != '/') continue;
    fs::path candidate = fs::path(folder) / name;
    if (is_runnable_backend(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// Only composes paths and does not touch the disk. The resource copy folder and the archive stay
// unset without a resource folder, so they may be dereferenced only after checking for one.
BundlePaths bundle_paths(const fs::path& project_root,
                         const std::optional<fs::path>& resource_dir) {
  BundlePaths paths;
  paths.provisioned_folder = project_root / "tools" / std::string(kBundleFolder);
  paths.provisioned_program = paths.provisioned_folder / std::string(kBackendProgramName);
  if (resource_dir) {
    paths.resource_copy_folder = *resource_dir / std::string(kBundleFolder);
    paths.archive = *resource_dir / std::string(kBundleArchive);
  }
  paths.development_build = project_root / "build" / "bin" / std::string(kBackendProgramName);
  return paths;
}

bool is_runnable_backend(const fs::path& path) {
  // Both tests are needed: access with X_OK also succeeds for a folder that can be entered. A path
  // that cannot be examined counts as not runnable.
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_backend_build(const fs::path& project_root,
                                           const std::optional<fs::path>& resource_dir) {
  const BundlePaths paths = bundle_paths(project_root, resource_dir);
  // A configured path that cannot be used does not stop the search; the later places are still
  // tried.
  if (const char* configured = std::getenv("VELLUMOR_BACKEND_EXE")) {
    if (auto hit = try_backend_candidate("显式配置的后端", strip_quotes(configured))) return hit;
  }
  // A relative or empty HOME is ignored, since the result would depend on the working folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    fs::path user_program = fs::path(home) / ".local" / "bin" / std::string(kBackendProgramName);
    if (auto hit = try_backend_candidate("当前用户后端", user_program)) return hit;
  }
  // Once a copy or extraction has succeeded, later starts normally end here and do not unpack
  // again. A program already in this folder therefore wins over a newer one in the resource
  // folder.
  if (auto hit = try_backend_candidate("项目目录内嵌后端", paths.provisioned_program)) return hit;

  if (resource_dir) {
    // bundle_paths sets this folder whenever resource_dir has a value, so the dereference holds
    // inside this block.
    const fs::path copy_program = *paths.resource_copy_folder / std::string(kBackendProgramName);
    if (is_runnable_backend(copy_program)) {
      log::info(log::kBackendTarget, "📂 从资源目录复制内嵌后端: {} -> {}",
                paths.resource_copy_folder->string(), paths.provisioned_folder.string());
      std::error_code error;
      // Creates the tools folder first; if that fails, the copy is not attempted and the error
      // text goes to the same warning.
      fs::create_directories(paths.provisioned_folder.parent_path(), error);
      std::optional<std::string> failure =
          error ? std::optional<std::string>(fmt::format("创建目录失败: {}", error.message()))
                : copy_dir_recursive(*paths.resource_copy_folder, paths.provisioned_folder);
      if (failure) {
        log::warn(log::kBackendTarget, "从资源目录提取内嵌后端失败: {}", *failure);
      } else if (auto hit = try_backend_candidate("资源目录内嵌后端", paths.provisioned_program)) {
        return hit;
      }
    } else if (entry_exists(copy_program)) {
      log::warn(log::kBackendTarget, "忽略资源目录内嵌后端，不是可执行的后端程序: {}",
                copy_program.string());
    }
    // Reached also when the folder copy was missing or failed, so the zip serves as a second
    // source for the same destination.
    if (entry_exists(*paths.archive)) {
      log::info(log::kBackendTarget, "📦 发现内嵌后端 zip，正在解压...");
      if (auto failure = extract_bundle_zip(*paths.archive, paths.provisioned_program)) {
        log::warn(log::kBackendTarget, "解压内嵌后端失败: {}", *failure);
      } else if (auto hit =
                     try_backend_candidate("内嵌后端 (从zip解压)", paths.provisioned_program)) {
        return hit;
      }
    }
  }
  if (auto hit = try_backend_candidate("开发构建后端", paths.development_build)) return hit;
  // search_path has already checked that the file can run; passing it on adds the log line that
  // the other places get.
  if (auto on_path = search_path(kBackendProgramName))
    return try_backend_candidate("系统后端", *on_path);
  return std::nullopt;
}

// The result is the error text, so nullopt means success. Existing files are overwritten, but
// files found only in the destination stay. The first failure stops the copy and leaves what was
// already written.
std::optional<std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  if (!fs::exists(source, error)) return fmt::format("源目录不存在: {}", source.string());
  fs::create_directories(destination, error);
  if (error) return fmt::format("创建目标目录失败: {}", error.message());
  fs::directory_iterator it(source, error);
  if (error) return fmt::format("读取源目录失败: {}", error.message());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fmt::format("读取目录条目失败: {}", error.message());
    const fs::path target = destination / it->path().filename();
    // Links to folders are not followed into, which keeps a link cycle from recursing without end.
    // Such a link goes to copy_file, which reports an error for it; a link to a regular file is
    // copied as that file's content.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      if (auto failure = copy_dir_recursive(it->path(), target)) return failure;
      continue;
    }
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error);
    if (error)
      return fmt::format("复制文件失败 {} -> {}: {}", it->path().string(), target.string(),
                         error.message());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can run. Without this test a partly read folder would pass as a full copy.
  if (error) return fmt::format("读取目录条目失败: {}", error.message());
  return std::nullopt;
}

}  // namespace vellumor::desktop
