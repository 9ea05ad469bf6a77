#include "application/planning/planning_json.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm_json/json_repairer.h"
#include "infrastructure/llm_json/json_string_scan.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "application/planning/planning_log.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;


constexpr std::string_view kFence = "```";
constexpr int kClosingAttempts = 15;

std::string strip_colour_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\x1b' && index + 1 < text.size() && text[index + 1] == '[') {
      std::size_t end = index + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm') {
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
  return text.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start);
}

std::optional<ordered_json> parse_strict(std::string_view text) {
  ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void drop_trailing_commas(std::string& text) {
  while (!text.empty() && (text.back() == ',' || text::is_space(static_cast<unsigned char>(text.back())))) {
    text.pop_back();
  }
}

std::string close_json(std::string_view raw) {
  std::string text = text::strip(raw);
  if (text.empty()) return "{}";
  std::vector<char> closers;
  llm_json::JsonStringScan strings;
  for (char c : text) {
    if (strings.step(c)) continue;
    if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if ((c == '}' || c == ']') && !closers.empty() && closers.back() == c) {
      closers.pop_back();
    }
  }
  if (strings.in_string()) {
    // A cut inside an escape leaves a lone backslash that would eat the quote.
    if (strings.escaped()) text.pop_back();
    text.push_back('"');
  }
  drop_trailing_commas(text);
  for (auto closer = closers.rbegin(); closer != closers.rend(); ++closer) {
    drop_trailing_commas(text);
    text.push_back(*closer);
  }
  return text;
}

std::string title_of(const ordered_json& node) {
  const auto it = node.find("title");
  if (it == node.end() || !it->is_string()) return "";
  return text::strip(it->get_ref<const std::string&>());
}

bool is_fragment_title(const ordered_json& node) { return text::code_point_length(title_of(node)) == 1; }

bool scores(const ordered_json& node) { return node.is_object() && text::code_point_length(title_of(node)) > 1; }

const ordered_json* list_under(const ordered_json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string sanitize_llm_json_output(std::string_view raw) {
  std::string text = strip_colour_escapes(text::strip(raw));
  text = llm_json::strip_reasoning_artifacts(text);
  const std::string_view view(text);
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
  if (parse_strict(trimmed)) return trimmed;
  std::string_view candidate(trimmed);
  for (int attempt = 0; attempt < kClosingAttempts; ++attempt) {
    std::string closed = close_json(candidate);
    if (parse_strict(closed)) return closed;
    const std::size_t comma = candidate.rfind(',');
    if (comma == std::string_view::npos) break;
    candidate = candidate.substr(0, comma);
  }
  return close_json(trimmed);
}

ordered_json parse_planning_reply(std::string_view raw) {
  if (text::is_blank(raw)) throw std::runtime_error(kPlanningEmptyResponse);
  const std::string text = extract_planning_json_value(sanitize_llm_json_output(raw));
  if (text::is_blank(text)) {
    throw std::runtime_error(fmt::format(
        "LLM response was stripped to empty after sanitization. Raw content length: {}, first 500 chars: {}",
        text::code_point_length(raw), text::head(raw, 500)));
  }
  if (auto value = parse_strict(text)) return std::move(*value);
  if (const auto repaired = llm_json::repair_almost_json(text); repaired.json) {
    if (auto value = parse_strict(*repaired.json)) return std::move(*value);
  }
  const std::string closed = repair_json_string(text);
  if (auto value = parse_strict(closed)) return std::move(*value);
  const std::string error = llm_json::json_parse_error_description(closed);
  VLOG_ERROR(planning_log(), "Failed to parse planning JSON: {}", error);
  VLOG_ERROR(planning_log(), "Planning content length: {}", text::code_point_length(closed));
  VLOG_ERROR(planning_log(), "Planning raw content (first 1000 chars): {}", text::head(closed, 1000));
  VLOG_ERROR(planning_log(), "Planning raw content (last 500 chars): {}", text::tail(closed, 500));
  throw std::runtime_error(error);
}

std::optional<ordered_json> try_parse_parts_from_llm_buffer(std::string_view buffer) {
  if (text::code_point_length(text::strip(buffer)) < 40) return std::nullopt;
  std::vector<std::string> candidates;
  candidates.push_back(extract_planning_json_value(sanitize_llm_json_output(buffer)));
  const std::string tail = text::rstrip(candidates.front());
  if (!tail.empty() && (tail.back() == '}' || tail.back() == ']')) {
    if (auto repaired = llm_json::repair_almost_json(candidates.front()); repaired.json) {
      if (*repaired.json != candidates.front()) candidates.push_back(std::move(*repaired.json));
    }
  }
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    const auto value = parse_strict(candidate);
    if (!value || !value->is_object()) continue;
    const ordered_json* parts = list_under(*value, "parts");
    if (parts == nullptr || parts->empty() || !parts->front().is_object()) continue;
    if (incremental_macro_parts_trustworthy(*parts)) return *parts;
  }
  return std::nullopt;
}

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
