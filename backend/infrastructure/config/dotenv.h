#pragma once

#include <filesystem>
#include <optional>

// The `.env` file of the backend root: KEY=value lines whose values replace
// the process environment (so a line there wins over what the desktop program
// passed). No quoting and no escapes: a "#" anywhere in a value starts a
// comment, quotes stay part of the value.
namespace vellumor::config {

// Reads `path` (".env" in the backend root when nullopt) and sets its
// variables. Returns the path read, or nullopt when it is not a regular file.
// Throws std::runtime_error when the file is not valid UTF-8; variables set by
// earlier lines stay set.
std::optional<std::filesystem::path> load_env(
    std::optional<std::filesystem::path> path = std::nullopt);

// The worker's reading: the same format, but a variable that is already set
// keeps its value. Never throws.
void load_env_without_override(const std::filesystem::path& path);

}  // namespace vellumor::config
