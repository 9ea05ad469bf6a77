#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/ports/prompt.h"

// Hashes and redacted, length-limited previews of the values a trace records.
namespace vellumor::llm {

inline constexpr std::string_view kRedacted = "[已脱敏]";
inline constexpr std::size_t kDefaultPreviewChars = 320;
inline constexpr std::size_t kPreviewItems = 8;
inline constexpr int kPreviewDepth = 3;

// A key whose lower-cased form is one of the sensitive names or contains one
// of the sensitive markers.
bool is_sensitive_key(std::string_view key);

// The novel id of a variables mapping: the first of "novel_id", "novelId",
// "novel", "book_id", "bookId" that holds a non-blank text, trimmed; "" else.
std::string extract_novel_id(const nlohmann::ordered_json& mapping);

// Sorted keys, "," and ":", non-ASCII as itself. Never throws.
std::string stable_json(const nlohmann::ordered_json& value);

// SHA-256 of `stable_json(value)`, 64 lower-case hex digits.
std::string content_hash(const nlohmann::ordered_json& value);

// Line breaks normalised to "\n"; longer than `max_chars` code points: the
// head followed by "...（共 N 字）".
std::string preview_text(std::string_view text, std::size_t max_chars = kDefaultPreviewChars);

// Containers descended at most `depth` levels, sequences cut at 8 items,
// sensitive keys redacted, texts shortened. Never throws.
nlohmann::ordered_json preview_value(const nlohmann::ordered_json& value,
                                     std::size_t max_chars = kDefaultPreviewChars,
                                     int depth = kPreviewDepth);

// {"system": …, "user": …}: what a prompt's hash covers.
nlohmann::ordered_json prompt_to_hash_payload(const domain::Prompt& prompt);
// The same keys with both texts previewed.
nlohmann::ordered_json prompt_preview(const domain::Prompt& prompt);

}  // namespace vellumor::llm
