/*
 * Turns a request path into a table key, unpacks the Brotli stream stored under it and chooses a
 * media type. AssetLookup::serve drives the steps: resolve_key cleans the path and tries several
 * keys through find, then brotli_decompress and media_type_for work on the entry that answered.
 * The binary search in find depends on the table being sorted by key. Nothing is cached, so each
 * served request decompresses its file again.
 */
#include "assets/asset_lookup.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vellumor::desktop::assets {

namespace {

constexpr std::string_view kIndexKey = "/index.html";

// Returns 0 to 15, or -1 for a character that is not a hex digit, which normalise_path uses to
// spot a malformed escape.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Drops query and fragment, decodes percent-escapes; a malformed escape is
// kept as written (it then simply matches no key).
std::string normalise_path(std::string_view raw) {
  // Cut before decoding, so an escaped %3F or %23 stays part of the path and does not start a
  // query or fragment.
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path;
  for (std::size_t index = 0; index < raw.size(); ++index) {
    // Two more characters must follow the percent sign; in "a%4" it is copied as it stands.
    if (raw[index] == '%' && index + 2 < raw.size()) {
      int high = hex_value(raw[index + 1]);
      int low = hex_value(raw[index + 2]);
      if (high >= 0 && low >= 0) {
        // Decodes one byte at a time: %E4 gives 14 * 16 + 4 = 228. Escaped UTF-8 characters are
        // rebuilt from their separate bytes.
        path += static_cast<char>(high * 16 + low);
        index += 2;
        continue;
      }
    }
    path += raw[index];
  }
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  return path;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

AssetLookup::AssetLookup(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

const EmbeddedAsset* AssetLookup::find(std::string_view key) const {
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const EmbeddedAsset& entry, std::string_view wanted) { return entry.key < wanted; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end, so equality still has to be checked.
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetLookup::resolve_key(std::string_view request_path) const {
  const std::string base = "/" + normalise_path(request_path);
  // For "/novel/" the keys tried are "/novel", "/novel.html", "/novel/index.html" and
  // "/index.html".
  for (const std::string& key :
       {base, base + ".html", base + "/index.html", std::string(kIndexKey)}) {
    if (find(key) != nullptr) return key;
  }
  return std::nullopt;
}

std::optional<AssetResponse> AssetLookup::serve(std::string_view request_path) const {
  std::optional<std::string> key = resolve_key(request_path);
  if (!key) return std::nullopt;
  // Not null, because resolve_key returns only keys that find has just located in the same table.
  const EmbeddedAsset* entry = find(*key);
  std::optional<std::string> body = brotli_decompress(entry->data, entry->size);
  if (!body) return std::nullopt;
  // Must come before the return, which moves the key and body away.
  std::string media_type = media_type_for(*key, *body);
  return AssetResponse{std::move(*key), std::move(*body), std::move(media_type)};
}

std::string media_type_for(std::string_view key, std::string_view body) {
  // Without the charset WebKit decodes Chinese pages as Latin-1.
  if (ends_with(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (starts_with(body, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(body, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(body, "GIF87a") || starts_with(body, "GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats, so the type at bytes 8 to 11 decides; bytes 4
  // to 7 hold a size and are skipped.
  if (starts_with(body, "RIFF") && body.size() >= 12 && body.substr(8, 4) == "WEBP")
    return "image/webp";
  // The explicit length is needed because the signature starts with a zero byte: taken as a C
  // string it would be empty, and an empty prefix matches every body.
  if (starts_with(body, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string output;
  std::size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is supplied at the start, so the loop repeats only while the 64 KB buffer is too
  // small. A truncated stream ends it by asking for more input, which the check below turns into
  // nullopt.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[64 * 1024];
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    output.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream also count as invalid. The decoder is already
  // destroyed here, so neither return leaks it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return output;
}

}  // namespace vellumor::desktop::assets
