/*
 * Finds the packaged backend and the project root by testing a fixed series of paths, where the
 * first one that exists wins. The packaged search goes from the resource folder to the folders
 * above the desktop program and last to the one beside it. The root search runs that same search
 * first, because its result decides whether the marker file matters at all.
 */
#include "backend/backend_paths.h"

#include <string>
#include <utility>
#include <vector>

#include "backend/app_handle.h"
#include "platform/log.h"

namespace vellumor::desktop {

namespace fs = std::filesystem;

namespace {

// The program sits in a folder of its own name: folder/vellumor-backend/vellumor-backend.
fs::path nested_program(const fs::path& folder) {
  return folder / std::string(kBackendProgramName) / std::string(kBackendProgramName);
}

fs::path build_output_program(const fs::path& folder) {
  return nested_program(folder / "out" / std::string(kBuildOutputFolder));
}

}  // namespace

// Looks at the link itself and not at its target, which is why a dangling link counts as present.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

std::optional<fs::path> locate_backend_executable(const AppHandle& app) {
  std::vector<std::pair<const char*, fs::path>> candidates;
  if (auto resources = app.resource_dir()) {
    candidates.emplace_back("resolve Resource", nested_program(*resources));
    candidates.emplace_back("resolve legacy rel",
                            build_output_program(*resources / "_up_" / "_up_"));
    candidates.emplace_back("resource_dir flat", *resources / std::string(kBackendProgramName));
  }
  for (const auto& [label, path] : candidates) {
    if (entry_exists(path)) {
      log::info(log::kBackendTarget, "📦 后端路径 ({}): {}", label, path.string());
      return path;
    }
  }
  auto exe = app.executable_path();
  // The walk-up and the sibling test both start from the program's own path, so without it the
  // search ends here.
  if (!exe) return std::nullopt;
  fs::path folder = exe->parent_path();
  for (int examined = 0; examined < kWalkUpFolders; ++examined) {
    fs::path candidate = build_output_program(folder);
    if (entry_exists(candidate)) {
      log::info(log::kBackendTarget, "📦 后端路径 ({}): {}", "dev walk-up", candidate.string());
      return candidate;
    }
    // Stops at the file system root, whose parent is itself. For /a/b/vellumor the folders
    // examined are /a/b, /a and /.
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  fs::path sibling = nested_program(exe->parent_path());
  if (entry_exists(sibling)) {
    log::info(log::kBackendTarget, "📦 后端路径 ({}): {}", "sibling dir", sibling.string());
    return sibling;
  }
  return std::nullopt;
}

fs::path resolve_project_root(const AppHandle& app) {
  if (auto resources = app.resource_dir()) {
    // Only whether there is a hit matters here; the path found is dropped, and start searches
    // again for itself.
    if (locate_backend_executable(app)) {
      log::info(log::kBackendTarget, "📂 资源根目录（冻结后端）: {}", resources->string());
      return *resources;
    }
    // Deepest climb first: with resources in /p/desktop/build/res, "../../../" leads to /p.
    for (const char* relative : {"../../../", "../../", ""}) {
      fs::path candidate = *resources / relative;
      if (!entry_exists(candidate / std::string(kProjectMarker))) continue;
      log::info(log::kBackendTarget, "📂 项目根目录: {}", candidate.string());
      std::error_code error;
      fs::path canonical = fs::canonical(candidate, error);
      return error ? candidate : canonical;
    }
  }
  if (auto resources = app.resource_dir()) return *resources;
  return ".";
}

}  // namespace vellumor::desktop
