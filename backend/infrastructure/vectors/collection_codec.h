#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/vectors/flat_l2_index.h"

// The two files of a collection of the file-backed store:
// - "index.faiss": {"dimension": d, "vectors": [[...], ...]} on one line,
//   vectors in position order;
// - "metadata.json": {"<id>": {"idx": position, "payload": {...}}, ...} in
//   insertion order, indented by 2, non-ASCII characters as themselves.
// Both are read in one pass without building a document of the whole file:
// a collection of tens of thousands of vectors loads in well under a second.
namespace vellumor::vectors {

// The payload is kept as its JSON text: a book's entries take a fraction of
// the memory of parsed values, and a search parses only its hits.
struct MetadataEntry {
  std::string id;
  std::int64_t idx = 0;
  std::string payload = "{}";  // JSON text
};

std::string encode_index(const FlatL2Index& index);
// Throws std::runtime_error for text that is not such an index.
FlatL2Index decode_index(std::string_view text);

std::string encode_metadata(const std::vector<const MetadataEntry*>& entries);
// Throws std::runtime_error for text that is not such a mapping. A repeated
// id keeps its first place and its last value.
std::vector<MetadataEntry> decode_metadata(std::string_view text);

}  // namespace vellumor::vectors
