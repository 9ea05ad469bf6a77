#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/embedded_asset_table.h"

namespace vellumor::desktop::assets {

// A decompressed file and the media type it is served with.
struct AssetResponse {
  std::string key;         // the table key that answered
  std::string body;        // decompressed bytes
  std::string media_type;  // e.g. "text/html; charset=utf-8"
};

// Answers page requests from a table of Brotli-compressed files. Read-only
// after construction; safe to use from any thread.
class AssetLookup {
 public:
  // REQUIRES: `entries` sorted by key and outliving this object.
  explicit AssetLookup(std::span<const EmbeddedAsset> entries);

  // The table key that answers `request_path` (a URL path, percent-escapes
  // allowed): the path itself, then with ".html", then with "/index.html",
  // then "/index.html" so client-side routes reach the application page.
  // Returns nullopt only when none of these exists.
  std::optional<std::string> resolve_key(std::string_view request_path) const;

  // Resolves and decompresses. Returns nullopt when no key answers or the
  // stored stream does not decompress.
  std::optional<AssetResponse> serve(std::string_view request_path) const;

 private:
  const EmbeddedAsset* find(std::string_view key) const;

  std::span<const EmbeddedAsset> entries_;
};

// The media type for a key and its decompressed bytes: by extension for
// pages, scripts, style sheets and SVG; by content for common images; else
// "application/octet-stream".
std::string media_type_for(std::string_view key, std::string_view body);

// Decompresses one Brotli stream. Returns nullopt when the stream is invalid.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace vellumor::desktop::assets
