#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

// Per-user folders of the desktop program, from the XDG base-directory rules.
namespace vellumor::desktop::platform {

// The program's own executable, with links and relative parts resolved, or
// nullopt when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// The resource folder: the folder that holds the executable.
std::optional<std::filesystem::path> resource_dir();

// The application data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, followed by the app identifier. Returns the error text when
// neither variable gives a folder. Creates nothing.
std::variant<std::filesystem::path, std::string> app_data_dir();

// The per-user runtime folder for the instance lock and socket:
// $XDG_RUNTIME_DIR (when absolute), else the user's cache folder. Created
// with mode 0700 when missing. Returns the error text on failure.
std::variant<std::filesystem::path, std::string> runtime_dir();

}  // namespace vellumor::desktop::platform
