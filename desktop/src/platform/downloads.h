#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the window saves a file the page downloads: the user's download
// folder, under a name made safe from the page's suggestion and never
// overwriting a file that is already there.
namespace vellumor::desktop::platform {

// The last path component of `suggested` without control characters or
// leading dots; "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// The download folder: `special_dir` (the desktop's configured folder) when
// given, else `home`/Downloads.
std::filesystem::path download_dir(const std::optional<std::filesystem::path>& special_dir,
                                   const std::filesystem::path& home);

// `dir`/`name`, or `dir`/"stem (n).ext" with the smallest n that is free.
std::filesystem::path unused_path(const std::filesystem::path& dir, const std::string& name);

}  // namespace vellumor::desktop::platform
