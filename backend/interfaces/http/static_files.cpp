/*
 * Turns a URL path into a file response from one folder on disk. The route handler registered by
 * add_static_files passes the matched path through checked_join, which rebuilds it segment by
 * segment under the folder or refuses it. file_response then reads the file whole and labels it
 * through media_type_for. A refused path and a missing file both end in the same 404, so a client
 * cannot tell them apart.
 */
#include "interfaces/http/static_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "interfaces/http/http_error.h"

namespace vellumor::http {

namespace {

struct MediaType {
  const char* extension;
  const char* type;
};

// Extensions are written in lower case with their dot, because media_type_for lowers the file's
// extension before an exact comparison; an entry with capitals would never match.
constexpr MediaType kMediaTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
};

}  // namespace

std::string media_type_for(const std::filesystem::path& file) {
  // Only the last extension counts: "app.min.js" gives ".js", while a name such as ".html" has no
  // extension at all and falls through to the default type.
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const MediaType& known : kMediaTypes) {
    if (extension == known.extension) return known.type;
  }
  return "application/octet-stream";
}

std::optional<std::filesystem::path> checked_join(const std::filesystem::path& base,
                                                  std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  if (relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::filesystem::path joined = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    // The minimum turns "not found" into the end of the text, so the last segment needs no special
    // case. For "css/app.css" the segments are 0-3 and 4-11, then start becomes 12, past the size
    // of 11, and the loop ends.
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, slash - start);
    // A doubled or trailing slash shows up here as an empty segment: "css/" leaves start at 2+2=4,
    // equal to the size, so one more pass runs and refuses the path.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    joined /= std::string(segment);
    start = slash + 1;
  }
  return joined;
}

Response file_response(const std::filesystem::path& file, std::string_view content_type) {
  std::error_code error;
  // The overload taking an error code reports a failed lookup as false instead of throwing, so a
  // missing file becomes this 404 and not a filesystem error.
  if (!std::filesystem::is_regular_file(file, error)) throw HttpError(404, kNoSuchAddress);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw HttpError(404, kNoSuchAddress);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Response::text(std::move(bytes),
                        content_type.empty() ? media_type_for(file) : std::string(content_type));
}

void add_static_files(RouteGroup& group, const std::string& url_prefix,
                      std::filesystem::path folder, std::string cache_control) {
  group.get(
      url_prefix + "/{file_path:path}",
      [folder = std::move(folder), cache_control = std::move(cache_control)](Request& request) {
        const auto file = checked_join(folder, request.path_text("file_path"));
        if (!file) throw HttpError(404, kNoSuchAddress);
        Response response = file_response(*file);
        // Set only after the file was read; a 404 leaves by exception and so never carries this
        // header.
        if (!cache_control.empty()) response.headers.set("Cache-Control", cache_control);
        return response;
      });
}

}  // namespace vellumor::http
