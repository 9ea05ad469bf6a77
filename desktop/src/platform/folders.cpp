/*
 * Works out folders from the executable's own path and from environment variables, returning
 * nullopt or an error text when that fails. A variable that is unset, empty or relative is passed
 * over for the next choice. Only runtime_dir creates a missing folder.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/app_identity.h"

namespace vellumor::desktop::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  // Fails when the executable's file has been removed or replaced while running, since the link
  // then names a path that does not exist.
  fs::path resolved = fs::canonical(exe, error);
  if (error) return std::nullopt;
  return resolved;
}

std::optional<fs::path> resource_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::variant<fs::path, std::string> app_data_dir() {
  if (auto base = absolute_env("XDG_DATA_HOME")) return *base / std::string(kAppIdentifier);
  if (auto home = absolute_env("HOME"))
    return *home / ".local" / "share" / std::string(kAppIdentifier);
  return std::string("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

std::variant<fs::path, std::string> runtime_dir() {
  fs::path folder;
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
    folder = *runtime;
  } else if (auto cache = absolute_env("XDG_CACHE_HOME")) {
    folder = *cache;
  } else if (auto home = absolute_env("HOME")) {
    folder = *home / ".cache";
  } else {
    return std::string("no runtime folder: XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME are unset");
  }
  std::error_code error;
  // A folder that already exists keeps its mode; only a newly created one is restricted to the
  // user.
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder, error);
    if (error) return error.message();
    ::chmod(folder.c_str(), 0700);
  }
  // Unlike app_data_dir this adds no app identifier, so files placed here share the folder with
  // other programs.
  return folder;
}

}  // namespace vellumor::desktop::platform
