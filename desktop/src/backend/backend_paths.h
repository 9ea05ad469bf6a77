#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Where the desktop program looks for the backend: the packaged executable
// beside it, and the project root of a development tree.
namespace vellumor::desktop {

class AppHandle;

inline constexpr std::string_view kBackendProgramName = "vellumor-backend";
// The build-output folder inside "out" of a packaged layout.
inline constexpr std::string_view kBuildOutputFolder = "release";
// A folder is a development tree's root when this file exists under it.
inline constexpr std::string_view kProjectMarker = "backend/interfaces/app_main.cpp";
// How many folders the walk-up search examines, the starting folder included.
inline constexpr int kWalkUpFolders = 32;

// Whether anything is at the path, a dangling link too; false when the path
// cannot be read.
bool entry_exists(const std::filesystem::path& path);

// The ordered search for the packaged backend executable; logs the hit.
std::optional<std::filesystem::path> locate_backend_executable(const AppHandle& app);

// The project root: the resource folder when the packaged backend exists;
// else the first of resource folder + "../../../", + "../../", itself that
// holds the marker file (canonical form); else the resource folder; else ".".
std::filesystem::path resolve_project_root(const AppHandle& app);

}  // namespace vellumor::desktop
