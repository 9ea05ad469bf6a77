/*
 * Turns a model's free-form answer into a JSON value and judges half-streamed macro plans. A full
 * reply is sanitised, cut down to its outermost value, and then put through ever more forgiving
 * parse steps, with logging and a throw when the last one fails. The preview path shares the first
 * steps but skips the closing repair and answers nullopt instead of throwing. The closing repair
 * rests on one forward scan that records the string state and the open brackets before each comma,
 * so cutting back needs no second scan.
 */
#include "application/planning/planning_json.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/planning/planning_log.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/llm_json/json_repairer.h"
#include "infrastructure/llm_json/json_string_scan.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kFence = "```";
constexpr int kClosingAttempts = 15;

// Drops only ESC [ digits-and-semicolons m, so "\x1b[1;31mA" becomes "A". Other escape sequences,
// and one cut off at the end of the text, are copied through.
std::string strip_colour_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\x1b' && index + 1 < text.size() && text[index + 1] == '[') {
      std::size_t end = index + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';'))
        ++end;
      if (end < text.size() && text[end] == 'm') {
        // Leaves the index on the "m"; the loop's own increment then steps past it.
        index = end;
        continue;
      }
    }
    out.push_back(text[index]);
  }
  return out;
}

// The text after the opening fence at `open` (of `open_length` bytes) up to
// the next fence, or to the end.
std::string_view fenced_body(std::string_view text, std::size_t open, std::size_t open_length) {
  const std::size_t start = open + open_length;
  const std::size_t close = text.find(kFence, start);
  // A missing closing fence, as in a truncated answer, keeps everything to the end.
  return text.substr(start,
                     close == std::string_view::npos ? std::string_view::npos : close - start);
}

// Reports failure as nullopt without exceptions. The JSON text null is a success and gives a null
// value, so callers must still check the kind.
std::optional<ordered_json> parse_strict(std::string_view text) {
  ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void drop_trailing_commas(std::string& text) {
  while (!text.empty() &&
         (text.back() == ',' || text::is_space(static_cast<unsigned char>(text.back())))) {
    text.pop_back();
  }
}

// The scan state at a point of the text: whether a string is open there
// and which closers the open containers need, innermost last.
struct ScanState {
  bool in_string = false;
  // For the text {"a":[ this holds "}]"; close_at appends it backwards, giving "]}".
  std::string closers;
};

// Cheap filter before a real parse. The letters "e" and "l" stand for the ends of true, false and
// null; a text ending in ":" is refused. Passing proves nothing, so the result still goes through
// accepts.
bool ends_like_value(const std::string& text) {
  if (text.empty()) return false;
  const char last = text.back();
  return last == '"' || last == '}' || last == ']' || last == '{' || last == '[' ||
         (last >= '0' && last <= '9') || last == 'e' || last == 'l';
}

void drop_trailing_blanks(std::string& text) {
  while (!text.empty() && text::is_space(static_cast<unsigned char>(text.back()))) text.pop_back();
}

struct Closed {
  std::string text;
  // The text before the appended closers ends the way a JSON value (or an
  // empty container) ends; when it does not, the closed text cannot parse.
  bool ends_like_value = false;
};

// Closes `body` (the text up to a point) with the scan state there.
Closed close_at(std::string body, const ScanState& state) {
  drop_trailing_blanks(body);
  // Nothing before the cut, as with a leading comma, closes to an empty object whatever the state
  // says.
  if (body.empty()) return {"{}", true};
  if (state.in_string) {
    // A cut right after a backslash would escape the closing quote.
    std::size_t backslashes = 0;
    while (backslashes < body.size() && body[body.size() - 1 - backslashes] == '\\') ++backslashes;
    // An odd run ends in a backslash that escapes nothing yet, so one goes; an even run is made of
    // complete escaped pairs and stays.
    if (backslashes % 2 == 1) body.pop_back();
    body.push_back('"');
  }
  // Runs after the quote is added, so commas that belong to a cut-off string are kept. Outside
  // strings {"a":[1, loses its comma and ends as {"a":[1]}.
  drop_trailing_commas(body);
  Closed closed{std::move(body), false};
  // Must be judged before the closers go on, because any closer would itself look like the end of
  // a value.
  closed.ends_like_value = ends_like_value(closed.text);
  for (auto closer = state.closers.rbegin(); closer != state.closers.rend(); ++closer) {
    drop_trailing_commas(closed.text);
    closed.text.push_back(*closer);
  }
  return closed;
}

// One scan of the text: the state at its end, and before each comma.
struct CommaStates {
  ScanState at_end;
  std::vector<std::pair<std::size_t, ScanState>> before_comma;  // (position, state)
};

CommaStates scan_commas(std::string_view text) {
  CommaStates out;
  llm_json::JsonStringScan strings;
  std::string closers;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    // Recorded before the comma is processed, so the state fits the text that ends just before it.
    // Commas inside strings are recorded too, with in_string set, and a cut there closes the
    // string early.
    if (c == ',') out.before_comma.push_back({index, ScanState{strings.in_string(), closers}});
    if (strings.step(c)) continue;
    if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if ((c == '}' || c == ']') && !closers.empty() && closers.back() == c) {
      closers.pop_back();
    }
  }
  out.at_end = ScanState{strings.in_string(), std::move(closers)};
  return out;
}

// Strict JSON, checked without building the value.
bool accepts(std::string_view text) { return ordered_json::accept(text); }

// A missing, non-string or blank title gives the same empty string.
std::string title_of(const ordered_json& node) {
  const auto it = node.find("title");
  if (it == node.end() || !it->is_string()) return "";
  return text::strip(it->get_ref<const std::string&>());
}

// Counts code points, not bytes, so a lone Chinese character is a fragment. An empty title has
// length 0 and is not one.
bool is_fragment_title(const ordered_json& node) {
  return text::code_point_length(title_of(node)) == 1;
}

bool scores(const ordered_json& node) {
  return node.is_object() && text::code_point_length(title_of(node)) > 1;
}

// The pointer refers into `node` and is good only while that value lives unchanged. A missing key
// and a value that is not a list both give nullptr.
const ordered_json* list_under(const ordered_json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string sanitize_llm_json_output(std::string_view raw) {
  std::string text = strip_colour_escapes(text::strip(raw));
  // Comes before the fence search, so that a fence inside a removed reasoning block cannot be
  // picked as the answer.
  text = llm_json::strip_reasoning_artifacts(text);
  const std::string_view view(text);
  // A labelled fence wins even when a plain one comes earlier; 7 is the length of the label with
  // its backticks.
  if (const std::size_t json_fence = view.find("```json"); json_fence != std::string_view::npos) {
    return text::strip(fenced_body(view, json_fence, 7));
  }
  if (const std::size_t fence = view.find(kFence); fence != std::string_view::npos) {
    return text::strip(fenced_body(view, fence, kFence.size()));
  }
  return text::strip(view);
}

std::string extract_planning_json_value(std::string_view text) {
  std::size_t start = text.find('{');
  char open = '{';
  char close = '}';
  // Because "{" is preferred, [{"a":1}] comes out as {"a":1}; only text with no brace at all is
  // read as a list.
  if (start == std::string_view::npos) {
    start = text.find('[');
    open = '[';
    close = ']';
  }
  if (start == std::string_view::npos) return std::string(text);
  int depth = 0;
  llm_json::JsonStringScan strings;
  for (std::size_t index = start; index < text.size(); ++index) {
    const char c = text[index];
    if (strings.step(c)) continue;
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return std::string(text.substr(start, index - start + 1));
    }
  }
  return std::string(text.substr(start));
}

std::string repair_json_string(std::string_view text) {
  const std::string trimmed = text::strip(text);
  if (trimmed.empty()) return "";
  if (accepts(trimmed)) return trimmed;
  // One scan serves every attempt: each cut-back closes the text before a
  // comma with the state recorded there.
  const CommaStates states = scan_commas(trimmed);
  Closed whole = close_at(trimmed, states.at_end);
  if (whole.ends_like_value && accepts(whole.text)) return std::move(whole.text);
  auto comma = states.before_comma.rbegin();
  // The whole text was the first attempt, so at most 14 commas are tried, last one first. For
  // {"a":1,"b": the whole text ends in a colon and fails; the cut at the comma then gives {"a":1}.
  for (int attempt = 1; attempt < kClosingAttempts && comma != states.before_comma.rend();
       ++attempt, ++comma) {
    Closed closed = close_at(trimmed.substr(0, comma->first), comma->second);
    if (closed.ends_like_value && accepts(closed.text)) return std::move(closed.text);
  }
  // May still be invalid JSON, so the caller has to parse it again and handle failure.
  return std::move(whole.text);
}

ordered_json parse_planning_reply(std::string_view raw) {
  if (text::is_blank(raw)) throw vellumor::text::RuntimeError(kPlanningEmptyResponse);
  const std::string text = extract_planning_json_value(sanitize_llm_json_output(raw));
  if (text::is_blank(text)) {
    throw vellumor::text::RuntimeError(
        fmt::format("LLM response was stripped to empty after sanitization. Raw content length: "
                    "{}, first 500 chars: {}",
                    text::code_point_length(raw), text::head(raw, 500)));
  }
  if (auto value = parse_strict(text)) return std::move(*value);
  if (const auto repaired = llm_json::repair_almost_json(text); repaired.json) {
    // The repairer's output gets the same strict parse; when that fails too, the closing repair
    // starts again from the unrepaired text.
    if (auto value = parse_strict(*repaired.json)) return std::move(*value);
  }
  const std::string closed = repair_json_string(text);
  if (auto value = parse_strict(closed)) return std::move(*value);
  // The error and the logged excerpts describe the closed text, not the raw answer, so positions
  // in the message refer to the former.
  const std::string error = llm_json::json_parse_error_description(closed);
  VLOG_ERROR(planning_log(), "Failed to parse planning JSON: {}", error);
  VLOG_ERROR(planning_log(), "Planning content length: {}", text::code_point_length(closed));
  VLOG_ERROR(planning_log(), "Planning raw content (first 1000 chars): {}",
             text::head(closed, 1000));
  VLOG_ERROR(planning_log(), "Planning raw content (last 500 chars): {}", text::tail(closed, 500));
  throw vellumor::text::RuntimeError(error);
}

std::optional<ordered_json> try_parse_parts_from_llm_buffer(std::string_view buffer) {
  if (text::code_point_length(text::strip(buffer)) < 40) return std::nullopt;
  std::vector<std::string> candidates;
  candidates.push_back(extract_planning_json_value(sanitize_llm_json_output(buffer)));
  const std::string tail = text::rstrip(candidates.front());
  // Text that stops inside a string or number is not offered to the repairer, which could
  // otherwise pass off a half-written title as a whole one.
  if (!tail.empty() && (tail.back() == '}' || tail.back() == ']')) {
    if (auto repaired = llm_json::repair_almost_json(candidates.front()); repaired.json) {
      // Added only when it differs, to avoid parsing the same text twice.
      if (*repaired.json != candidates.front()) candidates.push_back(std::move(*repaired.json));
    }
  }
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    const auto value = parse_strict(candidate);
    if (!value || !value->is_object()) continue;
    const ordered_json* parts = list_under(*value, "parts");
    if (parts == nullptr || parts->empty() || !parts->front().is_object()) continue;
    // A candidate that fails the check does not end the search; the repaired one may still pass.
    if (incremental_macro_parts_trustworthy(*parts)) return *parts;
  }
  return std::nullopt;
}

// One bad node at any level rejects the whole list. Missing titles and missing or non-list
// children pass, since a plan still streaming may not have them yet.
bool incremental_macro_parts_trustworthy(const ordered_json& parts) {
  if (!parts.is_array() || parts.empty()) return false;
  for (const ordered_json& part : parts) {
    if (!part.is_object() || is_fragment_title(part)) return false;
    const ordered_json* volumes = list_under(part, "volumes");
    if (volumes == nullptr) continue;
    for (const ordered_json& volume : *volumes) {
      if (!volume.is_object() || is_fragment_title(volume)) return false;
      const ordered_json* acts = list_under(volume, "acts");
      if (acts == nullptr) continue;
      for (const ordered_json& act : *acts) {
        if (!act.is_object() || is_fragment_title(act)) return false;
      }
    }
  }
  return true;
}

// One titled part with one titled volume and two titled acts scores 2 + 3 + 10 = 15. Children
// count even when their parent's title does not.
int macro_incremental_tree_score(const ordered_json& parts) {
  if (!parts.is_array()) return 0;
  int score = 0;
  for (const ordered_json& part : parts) {
    if (!part.is_object()) continue;
    if (scores(part)) score += 2;
    const ordered_json* volumes = list_under(part, "volumes");
    if (volumes == nullptr) continue;
    for (const ordered_json& volume : *volumes) {
      if (!volume.is_object()) continue;
      if (scores(volume)) score += 3;
      const ordered_json* acts = list_under(volume, "acts");
      if (acts == nullptr) continue;
      for (const ordered_json& act : *acts) {
        if (scores(act)) score += 5;
      }
    }
  }
  return score;
}

}  // namespace vellumor::application
