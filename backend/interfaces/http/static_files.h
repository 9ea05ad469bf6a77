#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/http/response.h"
#include "interfaces/http/router.h"

// Files of the built UI, served from a folder fixed at start-up.
namespace vellumor::http {

// The media type for a file name: "text/html; charset=utf-8",
// "text/javascript; charset=utf-8", "image/svg+xml", ...;
// "application/octet-stream" when unknown.
std::string media_type_for(const std::filesystem::path& file);

// `relative` (a path from a URL, "/"-separated) under `base`, or nullopt
// when it would leave `base`: empty, absolute, with "." or ".." segments,
// backslashes or NUL bytes.
std::optional<std::filesystem::path> checked_join(const std::filesystem::path& base,
                                                  std::string_view relative);

// The file's bytes with `content_type` (default: by its name). Throws
// HttpError 404 kNoSuchAddress when it is not a regular file.
Response file_response(const std::filesystem::path& file, std::string_view content_type = {});

// Adds a GET route "<url_prefix>/{file_path:path}" to `group` that serves the
// files under `folder` (404 for anything else, folders included), each with
// `cache_control` as its Cache-Control header when one is given.
void add_static_files(RouteGroup& group, const std::string& url_prefix,
                      std::filesystem::path folder, std::string cache_control = {});

}  // namespace vellumor::http
