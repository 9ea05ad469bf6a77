#pragma once

#include <cstddef>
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

}  // namespace vellumor::vectors
