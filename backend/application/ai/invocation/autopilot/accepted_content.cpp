/*
 * Turns accepted model text into JSON. One entry point reads text meant to be JSON, strictly first
 * and then with the tolerant parser. The other reads a Markdown report: it cuts the text into
 * sections at the headings, looks each section up under its Chinese names, and breaks the bodies
 * into list items, triples and cause-effect pairs. Lines that do not fit the expected form are
 * dropped rather than reported, and the helpers keep no state between calls.
 */
#include "application/ai/invocation/autopilot/accepted_content.h"

#include <map>

#include "common/text/unicode.h"
#include "infrastructure/llm_json/llm_json_parse.h"

namespace vellumor::application::invocation {
namespace {

using Json = nlohmann::json;

// Splits at '\n' and drops a '\r' before it. The loop also runs at start == size, so a final
// newline gives a last empty line: "a\r\nb\n" becomes "a", "b", "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string line(text.substr(start, stop - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Sections by name, in the order met; a repeated name continues its section.
std::map<std::string, std::string> markdown_sections(std::string_view text) {
  // Lines keep their order within a section, but the map itself is sorted by name, so do not rely
  // on the order of headings.
  std::map<std::string, std::vector<std::string>> lines_by_name;
  // Used only as a flag: it is null until the first heading, and lines before that are dropped.
  const std::string* current = nullptr;
  std::string current_name;
  for (const std::string& raw : split_lines(text)) {
    const std::string trimmed = text::strip(raw);
    // Two or more '#' start a section, so "### 事件" opens "事件", while a line with a single '#' is
    // treated as ordinary text.
    if (trimmed.rfind("##", 0) == 0) {
      std::size_t hashes = trimmed.find_first_not_of('#');
      current_name = text::strip(hashes == std::string::npos ? "" : trimmed.substr(hashes));
      // Creates the entry at once, so a heading with no lines below it still exists as an empty
      // section.
      lines_by_name[current_name];
      current = &current_name;
      continue;
    }
    if (current) lines_by_name[current_name].push_back(raw);
  }
  std::map<std::string, std::string> sections;
  for (const auto& [name, lines] : lines_by_name) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i];
    }
    sections[name] = text::strip(joined);
  }
  return sections;
}

// The second name is used when the first is absent or its body is empty. A null second name means
// there is no alternative.
std::string section(const std::map<std::string, std::string>& sections, const char* first,
                    const char* second) {
  auto found = sections.find(first);
  if (found != sections.end() && !found->second.empty()) return found->second;
  if (!second) return "";
  found = sections.find(second);
  return found == sections.end() ? "" : found->second;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A non-blank line without its bullet; a numbered line without its number.
std::vector<std::string> list_items(const std::string& body) {
  std::vector<std::string> items;
  for (const std::string& raw : split_lines(body)) {
    std::string line = text::strip(raw);
    if (line.empty()) continue;
    // Removes a whole run of dashes, stars and blanks, so "- * fire" gives "fire" and a rule such
    // as "---" becomes empty and is left out.
    const std::size_t first = line.find_first_not_of("-* \t");
    line = first == std::string::npos ? "" : line.substr(first);
    if (!line.empty() && is_ascii_digit(line.front())) {
      // The dot must be at index 3 or lower, which allows numbers up to three digits: "12. Fire"
      // becomes "Fire", while "2024. Fire" has its dot at index 4 and stays whole.
      const std::size_t dot = line.find('.');
      if (dot != std::string::npos && dot < 4) line = text::strip(line.substr(dot + 1));
    }
    if (!line.empty()) items.push_back(line);
  }
  return items;
}

std::string without_parentheses(std::string line) {
  line = text::strip(line);
  const std::size_t first = line.find_first_not_of("()");
  if (first == std::string::npos) return "";
  const std::size_t last = line.find_last_not_of("()");
  return line.substr(first, last - first + 1);
}

// Reads each item as "subject, predicate, object". Empty parts are discarded before counting, and
// an item with fewer than three is ignored.
Json triples(const std::string& body) {
  Json result = Json::array();
  for (const std::string& item : list_items(body)) {
    const std::string line = without_parentheses(item);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= line.size()) {
      const std::size_t comma = line.find(',', start);
      const std::string part = text::strip(
          line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!part.empty()) parts.push_back(part);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() < 3) continue;
    std::string object = parts[2];
    // Further commas belong to the object: "Lin, owns, sword, shield" gives the object
    // "sword,shield", joined without the blanks that stripping removed.
    for (std::size_t i = 3; i < parts.size(); ++i) object += "," + parts[i];
    result.push_back(Json{{"subject", parts[0]}, {"predicate", parts[1]}, {"object", object}});
  }
  return result;
}

Json causal_edges(const std::string& body) {
  Json result = Json::array();
  for (const std::string& item : list_items(body)) {
    const std::string line = without_parentheses(item);
    // The width is counted in bytes because the arrow takes several, and substr must skip all of
    // them. Only the first arrow splits, so "A → B → C" has cause "A" and effect "B → C".
    std::size_t at = line.find("→");
    std::size_t width = std::string_view("→").size();
    if (at == std::string::npos) {
      at = line.find("->");
      width = 2;
    }
    if (at == std::string::npos) continue;
    result.push_back(Json{{"cause", text::strip(line.substr(0, at))},
                          {"effect", text::strip(line.substr(at + width))}});
  }
  return result;
}

}  // namespace

// Blank text counts as an empty object; nullopt is returned only when the tolerant parser finds no
// value either. The value may be of any JSON type, so a caller that needs an object must check.
std::optional<Json> load_accepted_json(std::string_view text) {
  if (text::strip(text).empty()) return Json::object();
  try {
    return Json::parse(std::string(text));
  } catch (const Json::parse_error&) {
    // Not strict JSON: the tolerant parser below reads it.
  }
  llm_json::LlmJsonParse parsed = llm_json::parse_llm_json_to_any(text);
  if (!parsed.value) return std::nullopt;
  return Json(*parsed.value);
}

// The four top-level keys are present whatever the text holds: a missing section gives an empty
// string or array, and foreshadow_updates is empty for any input.
Json parse_aftermath_markdown(std::string_view text) {
  const auto sections = markdown_sections(text);
  Json events = Json::array();
  for (const auto& item : list_items(section(sections, "事件", "关键事件"))) events.push_back(item);
  return Json{{"summary", section(sections, "摘要", "章节摘要")},
              {"events", std::move(events)},
              {"state_delta",
               {{"relation_triples", triples(section(sections, "实体关系三元组", "三元组"))},
                {"causal_edges", causal_edges(section(sections, "因果边", nullptr))}}},
              {"foreshadow_updates", Json::array()}};
}

}  // namespace vellumor::application::invocation
