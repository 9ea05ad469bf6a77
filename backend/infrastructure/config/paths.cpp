/*
 * Settles which folder holds the data and which database file in it is used. The first caller of
 * the data folder triggers a lookup that tries an explicit setting, then the fall-back for a
 * frozen process, then a folder under the backend root, and creates the result. That result is
 * cached under one mutex, while the root and the database path are worked out again on each call.
 */
#include "infrastructure/config/paths.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "infrastructure/config/env.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/config/private_paths.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::paths {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::optional<fs::path> g_data_dir;  // guarded by g_mu

fs::path expand_user(const std::string& raw) {
  if (raw == "~" || raw.rfind("~/", 0) == 0) {
    std::string home = env::get_or("HOME", "/");
    // "~/books" drops two characters and gives HOME/books; a kept slash would make the right side
    // absolute and discard HOME. A form such as "~name" is not expanded.
    return fs::path(home) / raw.substr(raw.size() > 1 ? 2 : 1);
  }
  return fs::path(raw);
}

fs::path executable_folder() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::current_path();
  return exe.parent_path();
}

bool has_database(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / "vellumor.db", error) ||
         fs::is_regular_file(folder / "draftwell.db", error);
}

// A database left in the backend root by an older layout is reported, never
// moved: the packaged root may be read-only, and WAL fails there.
void warn_about_stray_database(const fs::path& data_folder) {
  auto log = logging::get_logger("application.paths");
  for (const char* name : {"draftwell.db", "vellumor.db"}) {
    fs::path candidate = backend_root() / "data" / name;
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) continue;
    if (!has_database(data_folder)) {
      VLOG_WARN(log,
                "发现旧数据文件 {}，而当前默认目录尚无 vellumor.db / draftwell.db。若需沿用旧库，"
                "请将其中数据复制到 {}，或启动时设置环境变量 {} 指向旧库的父目录。",
                candidate.string(), data_folder.string(), "VELLUMOR_PROD_DATA_DIR");
    }
    // The first stray file found ends the search, so at most one warning is logged.
    return;
  }
}

// Runs with g_mu held by data_dir(), so nothing called from here may call data_dir() again.
fs::path resolve_data_dir() {
  auto view = config::DataDirectoryEnvironmentSettings::from_env();
  fs::path folder;
  if (const std::string& raw = view.prod_data_dir_raw(); !raw.empty()) {
    // weakly_canonical accepts a path whose last parts do not exist yet, which matters because the
    // folder is created further down.
    folder = fs::weakly_canonical(fs::absolute(expand_user(raw)));
  } else if (view.frozen) {
    folder = view.frozen_fallback_data_dir();
    VLOG_INFO(logging::get_logger("application.paths"),
              "冻结进程未设置 {}（或旧名 {}），数据目录: {}", "VELLUMOR_PROD_DATA_DIR",
              "DRAFTWELL_PROD_DATA_DIR", folder.string());
    warn_about_stray_database(folder);
  } else {
    folder = backend_root() / "data";
  }
  create_private_directories(folder);
  return folder;
}

}  // namespace

fs::path backend_root() {
  std::string root = env::trimmed("VELLUMOR_ROOT");
  if (!root.empty()) return fs::absolute(expand_user(root));
  return executable_folder();
}

const fs::path& data_dir() {
  std::lock_guard lock(g_mu);
  // If resolving throws, the cache stays empty and the next call tries again.
  if (!g_data_dir) g_data_dir = resolve_data_dir();
  return *g_data_dir;
}

std::string get_db_path() {
  const fs::path& folder = data_dir();
  std::error_code error;
  // The new name wins when both files exist, and is also the answer when neither does.
  if (fs::exists(folder / "vellumor.db", error)) return (folder / "vellumor.db").string();
  if (fs::exists(folder / "draftwell.db", error)) return (folder / "draftwell.db").string();
  return (folder / "vellumor.db").string();
}

// References returned earlier by data_dir() point into the cached value and must not be used after
// this.
void reset_data_dir_for_test() {
  std::lock_guard lock(g_mu);
  g_data_dir.reset();
}

}  // namespace vellumor::paths
