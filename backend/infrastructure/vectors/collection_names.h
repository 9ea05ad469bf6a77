#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Collection names reach folder names of the file-backed store (novel ids are
// part of them), so every store accepts only plain names.
namespace vellumor::vectors {

// Folder and lock-file names stay well inside the file system's 255 bytes.
inline constexpr std::size_t kMaxCollectionNameLength = 200;

// True for a name of letters, digits, "_", "." and "-" that holds no "..",
// at most kMaxCollectionNameLength long.
bool is_valid_collection_name(std::string_view name);

// Throws std::invalid_argument "invalid collection name: <name>" unless valid.
void require_valid_collection_name(std::string_view name);

// The collection holding one novel's `kind` of points ("chunks", "triples").
// An id that makes a valid name as it is keeps "novel_{id}_{kind}", the name
// its collection has always had. Any other id (Chinese characters, blanks,
// other punctuation) is written as "novelx_{hex of its UTF-8 bytes}_{kind}",
// or, when that would be too long, with the hex SHA-256 of the id in place of
// the bytes; no id of the first form can give a name of the second.
std::string novel_collection_name(std::string_view novel_id, std::string_view kind);

}  // namespace vellumor::vectors
