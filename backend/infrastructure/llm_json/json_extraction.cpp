/*
 * Gets JSON out of a model's answer in stages, from removing what surrounds it to repairing its
 * syntax. strip_json_fences prepares the raw text, the extract functions cut out the outermost
 * value, and repair_json and parse_repaired_json try a strict read before the repairer, then retry
 * on the outer object alone. Those two do not call strip_json_fences, while
 * recover_truncated_array_object does so itself and then salvages the leading items of one array.
 * Failure shows as nullopt or, in the functions that return text, as the text without a successful
 * cut or repair.
 */
#include "infrastructure/llm_json/json_extraction.h"

#include <nlohmann/json.hpp>

#include "infrastructure/llm_json/json_repairer.h"
#include "infrastructure/llm_json/json_string_scan.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "infrastructure/llm_json/utf8_cursor.h"

namespace vellumor::llm_json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kFence = "```";

using utf8::skip_spaces;

// ESC "[" digits-and-semicolons "m".
std::string remove_ansi_colours(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find('\x1b'); at != std::string_view::npos;
       at = text.find('\x1b', at + 1)) {
    // An escape that is no complete colour sequence is left in place; since `copied` does not
    // move, it goes out with the next appended stretch.
    if (at + 1 >= text.size() || text[at + 1] != '[') continue;
    std::size_t end = at + 2;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
    if (end >= text.size() || text[end] != 'm') continue;
    out.append(text.substr(copied, at - copied));
    copied = end + 1;
    // Resumes the search after the "m", so the removed sequence is not scanned again.
    at = end;
  }
  out.append(text.substr(copied));
  return out;
}

// The content of the first closed fence, or nullopt.
std::optional<std::string> first_fence_content(std::string_view text) {
  const std::size_t open = text.find(kFence);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t pos = open + kFence.size();
  // Only these two spellings of the language tag are dropped; another tag stays at the front of
  // the content.
  if (text.substr(pos, 4) == "json" || text.substr(pos, 4) == "JSON") pos += 4;
  pos = skip_spaces(text, pos);
  const std::size_t close = text.find(kFence, pos);
  // An answer cut off before its closing fence takes this path, and the caller keeps the whole
  // text.
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(utf8::rstrip_view(text.substr(pos, close - pos)));
}

// U+200B, U+200C, U+200D and U+FEFF: three-byte sequences starting E2 80 or
// EF BB.
std::string remove_zero_width(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  // In UTF-8 these two bytes only ever begin a character, so a match cannot fall into the middle
  // of another one. They also begin ordinary characters, hence the comparison of all three bytes.
  for (std::size_t at = text.find_first_of("\xE2\xEF"); at != std::string_view::npos;
       at = text.find_first_of("\xE2\xEF", at + 1)) {
    const std::string_view sequence = text.substr(at, 3);
    if (sequence != kByteOrderMark && sequence != "\xE2\x80\x8B" && sequence != "\xE2\x80\x8C" &&
        sequence != "\xE2\x80\x8D") {
      continue;
    }
    out.append(text.substr(copied, at - copied));
    copied = at + 3;
    // Together with the loop's own at + 1 this passes the three removed bytes.
    at += 2;
  }
  out.append(text.substr(copied));
  return out;
}

bool parses_strictly(std::string_view text) { return nlohmann::ordered_json::accept(text); }

// The repairer's text when it parses strictly.
std::optional<std::string> repaired_if_valid(std::string_view text) {
  JsonRepairResult repaired = repair_almost_json(text);
  // Repaired text counts only if the strict parser accepts it, so the repairer's output is never
  // returned unchecked.
  if (repaired.json && parses_strictly(*repaired.json)) return std::move(repaired.json);
  return std::nullopt;
}

// Position right after `"key"`, blanks, ":", blanks, "[" — the first such
// place — or npos.
std::size_t find_array_start(std::string_view text, std::string_view key) {
  std::string quoted = "\"";
  quoted.append(key);
  quoted.push_back('"');
  for (std::size_t at = text.find(quoted); at != std::string_view::npos;
       at = text.find(quoted, at + 1)) {
    std::size_t pos = skip_spaces(text, at + quoted.size());
    // The quoted name may also occur as a value, or as a key holding something other than an
    // array; the search then moves on. For "items", {"kind": "items", "items": [1]} matches at the
    // second occurrence.
    if (pos >= text.size() || text[pos] != ':') continue;
    pos = skip_spaces(text, pos + 1);
    if (pos < text.size() && text[pos] == '[') return pos + 1;
  }
  return std::string_view::npos;
}

// End (exclusive) of the bracketed item starting at `start`, or npos when the
// text ends first.
std::size_t scan_item_end(std::string_view text, std::size_t start) {
  // `start` must be at an opening bracket, or the depth would not return to 0 at the right place.
  // Both bracket kinds share one counter, without checking that they pair up: {"a":[1]} counts 1,
  // 2, 1, 0 and ends at 9.
  int depth = 0;
  JsonStringScan strings;
  for (std::size_t pos = start; pos < text.size(); ++pos) {
    const char c = text[pos];
    // Characters the string scan claims never reach the bracket count.
    if (strings.step(c)) continue;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return pos + 1;
    }
  }
  return std::string_view::npos;
}

// The repairer's text, parsed, when it parses.
std::optional<nlohmann::ordered_json> parse_repaired_if_valid(std::string_view text) {
  const JsonRepairResult repaired = repair_almost_json(text);
  if (!repaired.json) return std::nullopt;
  return parse_strict(*repaired.json);
}

// The repair steps of parse_repaired_json after the strict read of
// `stripped` failed.
std::optional<nlohmann::ordered_json> parse_after_failed_strict_read(std::string_view stripped) {
  if (std::optional<nlohmann::ordered_json> value = parse_repaired_if_valid(stripped)) return value;
  const std::string slice = extract_outer_json_object(stripped);
  // Without surrounding text the slice equals the input, and a second repair would only repeat the
  // failed one.
  if (slice != stripped) return parse_repaired_if_valid(slice);
  return std::nullopt;
}

// An item runs from its opening to its closing bracket, so it is already
// stripped: a failed strict read goes straight to the repair steps.
std::optional<nlohmann::ordered_json> parse_item(std::string_view item) {
  if (std::optional<nlohmann::ordered_json> value = parse_strict(item)) return value;
  return parse_after_failed_strict_read(item);
}

}  // namespace

std::optional<nlohmann::ordered_json> parse_strict(std::string_view text) {
  // Without exceptions a syntax error comes back as a discarded value. The JSON text "null" is not
  // discarded: it gives a filled optional holding null, so callers can tell it from a failure.
  nlohmann::ordered_json value =
      nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string strip_json_fences(std::string_view raw) {
  std::string_view view = utf8::strip_view(raw);
  if (view.starts_with(kByteOrderMark)) view.remove_prefix(kByteOrderMark.size());
  // Reasoning is cleaned before the fence search because that search takes the first closed fence,
  // which might otherwise be one quoted in the reasoning.
  std::string text = strip_reasoning_artifacts(remove_ansi_colours(view));
  if (std::optional<std::string> content = first_fence_content(text)) text = std::move(*content);
  // The second strip is needed because removing zero-width characters can expose blanks at either
  // end.
  return std::string(utf8::strip_view(remove_zero_width(text)));
}

std::string extract_outer_json_object(std::string_view text) {
  // Takes the first "{" and the last "}" without matching them, so `a {"x":1} b {"y":2} c` gives
  // `{"x":1} b {"y":2}`, which is not valid JSON. Text without such a pair comes back whole.
  const std::size_t first = text.find('{');
  const std::size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) {
    return std::string(text);
  }
  return std::string(text.substr(first, last - first + 1));
}

std::string extract_outer_json_value(std::string_view text) {
  const std::size_t first_brace = text.find('{');
  const std::size_t first_bracket = text.find('[');
  if (first_brace == std::string_view::npos && first_bracket == std::string_view::npos) {
    return std::string(text);
  }
  // Whichever bracket opens first decides the kind: [{"a":1}] is cut as an array, {"a":[1]} as an
  // object. Looking for braces first would lose the list around its objects.
  const bool is_object = first_bracket == std::string_view::npos ||
                         (first_brace != std::string_view::npos && first_brace < first_bracket);
  const std::size_t first = is_object ? first_brace : first_bracket;
  const std::size_t last = text.rfind(is_object ? '}' : ']');
  if (last == std::string_view::npos || last <= first) return std::string(text);
  return std::string(text.substr(first, last - first + 1));
}

std::string repair_json(std::string_view text) {
  std::string stripped(utf8::strip_view(text));
  if (stripped.empty() || parses_strictly(stripped)) return stripped;
  if (std::optional<std::string> repaired = repaired_if_valid(stripped))
    return std::move(*repaired);
  const std::string slice = extract_outer_json_object(stripped);
  if (slice != stripped) {
    if (std::optional<std::string> repaired = repaired_if_valid(slice)) return std::move(*repaired);
  }
  // When every attempt fails the stripped input is returned, so a non-empty result does not prove
  // valid JSON.
  return stripped;
}

std::optional<nlohmann::ordered_json> parse_repaired_json(std::string_view text) {
  const std::string_view stripped = utf8::strip_view(text);
  if (stripped.empty()) return std::nullopt;
  if (std::optional<nlohmann::ordered_json> value = parse_strict(stripped)) return value;
  return parse_after_failed_strict_read(stripped);
}

std::optional<nlohmann::ordered_json> recover_truncated_array_object(std::string_view raw,
                                                                     std::string_view array_key) {
  // For a cut-off `{"n":1,"items":[{"a":1},{"a":2` the outer cut ends at the last "}", leaving
  // `{"n":1,"items":[{"a":1}`. The loop reads that one item, reaches the end of the text, and the
  // result is {"items":[{"a":1}]}.
  const std::string text = extract_outer_json_value(strip_json_fences(raw));
  std::size_t pos = find_array_start(text, array_key);
  if (pos == std::string_view::npos) return std::nullopt;

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  while (true) {
    // Commas are skipped like blanks, so doubled or trailing ones do not stop the recovery.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' ||
                                 text[pos] == '\n' || text[pos] == ',')) {
      ++pos;
    }
    if (pos >= text.size() || text[pos] == ']') break;
    // Only objects and arrays have a closing bracket that proves them complete; a text or number
    // ends the recovery.
    if (text[pos] != '{' && text[pos] != '[') break;
    const std::size_t end = scan_item_end(text, pos);
    if (end == std::string_view::npos) break;
    std::optional<nlohmann::ordered_json> item =
        parse_item(std::string_view(text).substr(pos, end - pos));
    // Stops instead of skipping, so the result is an unbroken run from the start of the array and
    // positions keep their meaning.
    if (!item) break;
    items.push_back(std::move(*item));
    pos = end;
  }
  // An array that is complete but empty also ends here, so nullopt does not by itself mean damaged
  // input.
  if (items.empty()) return std::nullopt;
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  // Just the array is rebuilt; other fields of the answer are not carried over.
  result[std::string(array_key)] = std::move(items);
  return result;
}

}  // namespace vellumor::llm_json
