/*
 * Turns a model's answer into text or values a JSON reader accepts, either from a finished answer
 * or from a buffer that is still growing. Quote normalising, closing and item extraction share one
 * string tracker, so brackets inside string values are not counted. Repair goes from the mildest
 * step to the harshest: parse as it stands, replace quotes, close what is open, then cut pieces
 * off the end. Extraction takes one object from the front of an array per call and returns a
 * buffer that the next call can read again.
 */
#include "application/bible/bible_json_repair.h"

#include <regex>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm_json/json_extraction.h"
#include "infrastructure/llm_json/llm_json_parse.h"

namespace vellumor::application::bible_json {

namespace {

using nlohmann::ordered_json;

// Strict syntax check: accept reports bad text as false instead of throwing, and empty text counts
// as bad.
bool parses(const std::string& text) { return ordered_json::accept(text); }

// Walks UTF-8 text keeping the "inside a JSON string" state: a double quote
// toggles it; inside a string a backslash makes the next character literal.
struct StringTracker {
  bool in_string = false;
  // Set by a backslash inside a string and cleared by the next character, whatever it is, so two
  // backslashes before a quote leave that quote free to close the string.
  bool escaped = false;
  // Returns whether the character (already decoded) stands inside a string
  // and is not escaped, before updating the state.
  bool step(char32_t c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
        return false;
      }
      if (c == U'\\') {
        escaped = true;
        return true;
      }
      if (c == U'"') {
        in_string = false;
        return false;
      }
      return true;
    }
    // The opening quote returns false although the state is now inside. Callers that must leave
    // out both quotes of a string compare in_string before and after the step.
    if (c == U'"') in_string = true;
    return false;
  }
};

// Gives the ASCII quote for a typographic one, or 0 when the character is to stay. Both quotes are
// below 0x80, so the caller can write the result as a single byte.
char32_t quote_replacement(char32_t c) {
  switch (c) {
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x2033:
    case 0x2036:
    case 0x275D:
    case 0x275E:
    case 0xFF02:
      return U'"';
    case 0x2018:
    case 0x2019:
    case 0x02BA:
    case 0x0060:
      return U'\'';
    default:
      return 0;
  }
}

// Strips white space and commas in turn until the text ends in neither. It knows nothing of
// strings, so an open string must be closed before the call or a comma belonging to its value
// would be lost.
void drop_trailing_commas(std::string& text) {
  while (true) {
    const std::string trimmed = text::rstrip(text);
    if (!trimmed.empty() && trimmed.back() == ',') {
      text = trimmed.substr(0, trimmed.size() - 1);
    } else {
      text = trimmed;
      return;
    }
  }
}

}  // namespace

std::string sanitize_llm_json_output(std::string_view raw) {
  std::string text = text::strip(raw);
  // Colour codes are removed first, since one standing inside a tag would keep the tag's pattern
  // from matching.
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  // The character class also matches line breaks, which a dot would not. The lazy star stops at
  // the first closing tag, so text between two blocks survives; a block that is never closed
  // matches nothing and stays.
  static const std::regex kThink("<think\\|?>[\\s\\S]*?</think\\|?>");
  static const std::regex kThinking("<thinking>[\\s\\S]*?</thinking>");
  text = std::regex_replace(text, kColour, "");
  text = std::regex_replace(text, kThink, "");
  text = std::regex_replace(text, kThinking, "");
  // Fences are looked for only after the thinking blocks are gone, so a fenced draft inside the
  // reasoning is not taken for the answer.
  const std::size_t json_fence = text.find("```json");
  if (json_fence != std::string::npos) {
    const std::size_t start = json_fence + 7;
    // An answer cut off before its closing fence has no end mark; everything after the opening one
    // is then kept.
    const std::size_t end = text.find("```", start);
    text = end == std::string::npos ? text.substr(start) : text.substr(start, end - start);
  } else if (const std::size_t fence = text.find("```"); fence != std::string::npos) {
    const std::size_t start = fence + 3;
    const std::size_t end = text.find("```", start);
    text = end == std::string::npos ? text.substr(start) : text.substr(start, end - start);
  }
  return text::strip(text);
}

std::string normalize_quotes_in_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  StringTracker tracker;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const char32_t c = text::decode_next(text, offset);
    const bool was_escaped = tracker.escaped;
    const bool inside = tracker.step(c);
    // Only characters inside a string are replaced. In {"a": "x”} the curly quote stands in a
    // string that an ASCII quote opened, and replacing it gives {"a": "x"}.
    const char32_t replacement = inside && !was_escaped ? quote_replacement(c) : 0;
    if (replacement != 0) {
      out.push_back(static_cast<char>(replacement));
    } else {
      out.append(text.substr(start, offset - start));
    }
  }
  return out;
}

std::string close_json(std::string_view raw) {
  std::string text = text::strip(raw);
  if (text.empty()) return "{}";
  std::vector<char> closers;
  StringTracker tracker;
  // Walking bytes is enough here: in UTF-8 the bytes of a longer character are all 0x80 or above,
  // so none can look like a quote, backslash or bracket.
  for (char c : text) {
    const bool was_in_string = tracker.in_string;
    tracker.step(static_cast<unsigned char>(c));
    if (was_in_string || tracker.in_string) continue;
    if (c == '{') closers.push_back('}');
    if (c == '[') closers.push_back(']');
    // A closing bracket that does not match the innermost open one takes nothing off the stack and
    // stays in the text, so the result may still not parse.
    if ((c == '}' || c == ']') && !closers.empty() && closers.back() == c) closers.pop_back();
  }
  // The string is closed before commas are dropped: {"a": "x, becomes {"a": "x,"} and keeps the
  // comma of its value.
  if (tracker.in_string) text += '"';
  drop_trailing_commas(text);
  while (!closers.empty()) {
    drop_trailing_commas(text);
    text += closers.back();
    closers.pop_back();
  }
  return text;
}

std::string repair_json_string(std::string_view raw) {
  std::string text = text::strip(raw);
  // Empty text stays empty here, whereas close_json would turn it into an empty object.
  if (text.empty()) return text;
  if (parses(text)) return text;
  const std::string normalised = normalize_quotes_in_json(text);
  if (normalised != text) {
    if (parses(normalised)) return normalised;
    text = normalised;
  }
  std::string candidate = text;
  // The first try closes the uncut text, so at most 14 shortened ones follow. {"a": 1, "b": closes
  // to text that does not parse; cut at its last comma it becomes {"a": 1 and closes to {"a": 1}.
  for (int attempt = 0; attempt < 15 && !candidate.empty(); ++attempt) {
    const std::string closed = close_json(candidate);
    if (parses(closed)) return closed;
    // The search ignores strings, so the cut can fall inside a value; close_json then ends that
    // string early.
    const std::size_t comma = candidate.rfind(',');
    if (comma == std::string::npos) break;
    candidate.resize(comma);
  }
  // Starts again from the uncut text, so a failed repair does not also lose the pieces cut away
  // above.
  return close_json(text);
}

namespace {

// Single or Chinese quotes, a comment, or a comma before a closing bracket.
bool written_carelessly(std::string_view text) {
  if (text.find('\'') != std::string_view::npos ||
      text.find("\xE2\x80\x9C") != std::string_view::npos ||
      text.find("//") != std::string_view::npos || text.find("/*") != std::string_view::npos) {
    return true;
  }
  // Checks each comma for a closing bracket as the next character that is not white space.
  for (std::size_t at = text.find(','); at != std::string_view::npos; at = text.find(',', at + 1)) {
    std::size_t next = at + 1;
    while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
    if (next < text.size() && (text[next] == '}' || text[next] == ']')) return true;
  }
  return false;
}

}  // namespace

// Finds the array, then walks it with a brace depth until an object closes at depth 0 and can be
// read. From {"items": [{"a":1}, {"b": with the key items it returns {"a":1} and keeps {"items":
// [{"b": for the next call.
std::optional<std::pair<ordered_json, std::string>> try_extract_next_item(
    std::string_view buffer, std::string_view array_key) {
  const std::string quoted = "\"" + std::string(array_key) + "\"";
  std::size_t open_bracket = std::string_view::npos;
  // The key as a careless model quotes it too: single or Chinese quotes.
  for (const std::string& key : {quoted, "'" + std::string(array_key) + "'",
                                 "\xE2\x80\x9C" + std::string(array_key) + "\xE2\x80\x9D"}) {
    std::size_t search = 0;
    // The key's text may also occur as a value or with something other than an array behind it, so
    // the search goes on until a colon and an opening bracket follow.
    while ((search = buffer.find(key, search)) != std::string_view::npos) {
      std::size_t at = search + key.size();
      while (at < buffer.size() && std::isspace(static_cast<unsigned char>(buffer[at]))) ++at;
      if (at < buffer.size() && buffer[at] == ':') {
        ++at;
        while (at < buffer.size() && std::isspace(static_cast<unsigned char>(buffer[at]))) ++at;
        if (at < buffer.size() && buffer[at] == '[') {
          open_bracket = at;
          break;
        }
      }
      search += key.size();
    }
    if (open_bracket != std::string_view::npos) break;
  }
  if (open_bracket == std::string_view::npos) return std::nullopt;

  StringTracker tracker;
  int depth = 0;
  std::size_t start = std::string_view::npos;  // where the open item began
  for (std::size_t at = open_bracket + 1; at < buffer.size(); ++at) {
    const char c = buffer[at];
    const bool was_in_string = tracker.in_string;
    tracker.step(static_cast<unsigned char>(c));
    // Skips string content and both quotes, so a brace in a value does not change the depth.
    if (was_in_string || tracker.in_string) continue;
    if (c == '{') {
      if (depth == 0) start = at;
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0 && start != std::string_view::npos) {
        const std::string_view object_text = buffer.substr(start, at + 1 - start);
        ordered_json parsed = ordered_json::parse(object_text, nullptr, false);
        // An item written carelessly (trailing commas, single quotes, Chinese
        // quotes, comments) is read as the whole-answer reader reads it; an
        // item missing a value stays unread rather than be filled in.
        if (parsed.is_discarded() && written_carelessly(object_text)) {
          parsed =
              llm_json::parse_repaired_json(object_text).value_or(ordered_json::value_t::discarded);
        }
        if (!parsed.is_discarded() && parsed.is_object()) {
          std::size_t rest = at + 1;
          while (rest < buffer.size() &&
                 (buffer[rest] == ' ' || buffer[rest] == ',' || buffer[rest] == '\n' ||
                  buffer[rest] == '\r' || buffer[rest] == '\t'))
            ++rest;
          return std::make_pair(std::move(parsed),
                                "{" + quoted + ": [" + std::string(buffer.substr(rest)));
        }
        // An object that closed but could not be read is passed over, and the walk goes on to the
        // next one.
        start = std::string_view::npos;
      }
      // A stray closing brace must not leave the depth below 0, or the next object would never be
      // seen to start at depth 0.
      if (depth < 0) depth = 0;
    } else if (c == ']' && depth == 0) {
      return std::nullopt;  // the array has closed
    }
  }
  return std::nullopt;
}

ordered_json parse_llm_json_to_dict(std::string_view text) {
  llm_json::LlmJsonParse parsed = llm_json::parse_llm_json_to_dict(text);
  // A value that parsed but is not an object is refused as well; with no error text from the
  // parser the message is just "parse failed".
  if (parsed.value && parsed.value->is_object()) return std::move(*parsed.value);
  throw JsonParseError(parsed.errors.empty() ? "parse failed" : parsed.errors.front());
}

}  // namespace vellumor::application::bible_json
