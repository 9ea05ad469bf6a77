#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Building blocks for showing parts of a JSON answer while the model is still
// streaming it. Schema-free and stateless apart from the buffer; the caller
// feeds each chunk and searches the whole text again.
//
// Positions are code-point indices into the buffer text (0-based); an end
// position is exclusive. Texts are UTF-8.
namespace vellumor::json_stream {

// The text received so far for one streamed answer.
struct JsonStreamBuffer {
  std::string text;

  // Appends a chunk; an empty chunk is ignored.
  void feed(std::string_view chunk);
};

// Position of the "{" in the first `"key"` <blanks> ":" <blanks> "{" of the
// text (key matched literally, Unicode blanks), or nullopt. Textual: an
// occurrence inside an earlier string value counts too.
std::optional<std::size_t> find_key_object_brace_start(std::string_view text, std::string_view key);

// End of the balanced object whose "{" is at `brace_pos`, aware of strings and
// escapes; nullopt when `brace_pos` does not hold "{" or the object is not
// closed yet.
std::optional<std::size_t> scan_balanced_brace_end(std::string_view text, std::size_t brace_pos);

// The object whose "{" is at `brace_pos` and its end position, once it is
// closed and parses as a JSON object; nullopt otherwise.
std::optional<std::pair<nlohmann::ordered_json, std::size_t>> try_parse_json_object(
    std::string_view text, std::size_t brace_pos);

// String members of an object body, closed values only, un-escaped, matched
// textually (nested objects included): `"word": "value"`, where the key holds
// only letters, digits and "_". A later pair replaces the value of an earlier
// one with the same key, which keeps its first place.
std::vector<std::pair<std::string, std::string>> extract_complete_string_fields(
    std::string_view body);

// The string member whose value is still open at the end of the body, as key
// and un-escaped partial value; nullopt when there is none, when the body ends
// in the middle of an escape, or when the same key already has a closed value.
std::optional<std::pair<std::string, std::string>> extract_streaming_tail_string_field(
    std::string_view body);

}  // namespace vellumor::json_stream
