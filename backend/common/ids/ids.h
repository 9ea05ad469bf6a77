#pragma once

#include <string>
#include <string_view>

// Identifier forms and content hashes.
namespace vellumor::ids {

// Random UUID v4 text, lower-case with hyphens.
std::string uuid4();

// Name-based UUID v5 text in `namespace_uuid` (a UUID text, with or without
// hyphens or braces); `name` is hashed as its UTF-8 bytes.
// Throws std::invalid_argument when `namespace_uuid` is not a UUID text.
std::string uuid5(std::string_view namespace_uuid, std::string_view name);

// The standard URL / DNS namespaces.
inline constexpr std::string_view kNamespaceUrl = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view kNamespaceDns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// 32 lower-case hex digits of a fresh v4 UUID (no hyphens).
std::string uuid4_hex();

// The first 12 hex digits of a fresh v4 UUID.
std::string hex12();

// `prefix` followed by "_" and hex12(): "node_1a2b3c4d5e6f".
std::string prefixed_id(std::string_view prefix);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex SHA-1 of the bytes: stable content names (actions,
// storylines), not security.
std::string sha1_hex(std::string_view bytes);

// Builds the hashing library's tables now. Its first hash makes a few
// thousand small blocks that live as long as the process; made at the start
// they lie together, made during a load they fill the holes it leaves all
// over the heap, and keep those pages from going back once it is over.
void prepare_hashing();

}  // namespace vellumor::ids
