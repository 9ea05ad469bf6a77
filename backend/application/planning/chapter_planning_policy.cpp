/*
 * Turns JSON chapter plans into Chinese text, checks act plans, and recognises text that was
 * already rendered. stringify_plan_value is the base: it flattens a JSON value to one text, and
 * the item formatters build on it through pick_text, which tries alternative keys in order.
 * plan_sections collects the seven sections for both render_chapter_execution_plan and
 * chapter_plan_has_section_content, so the two agree on what counts as content. The headings it
 * writes must keep containing the strings of chapter_plan_section_markers, because
 * has_rendered_chapter_execution_plan searches for those. The functions share no mutable state.
 */
#include "application/planning/chapter_planning_policy.h"

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/llm_json/expected_shape.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;
// Owned, so that a table of key lists keeps them alive.
using Keys = std::vector<const char*>;

constexpr char kPending[] = "（待补充）";
constexpr char kArrow[] = "→";

// The first key present with a non-empty value; a value of white space is
// not empty here (it renders as empty text later).
const ordered_json* pick(const ordered_json& object, const Keys& keys) {
  // Key order is priority, and an empty value lets the next key through: with keys scene and name,
  // {"scene": "", "name": "Hall"} picks Hall. A scene of " " would be picked and later render as
  // empty. The pointer is valid only while `object` is.
  if (!object.is_object()) return nullptr;
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it != object.end() && text::is_truthy(*it)) return &*it;
  }
  return nullptr;
}

std::string pick_text(const ordered_json& object, const Keys& keys) {
  const ordered_json* value = pick(object, keys);
  return value == nullptr ? std::string() : stringify_plan_value(*value);
}

std::string or_default(std::string value, std::string fallback) {
  return value.empty() ? fallback : value;
}

// Trims arrows at both ends only, so a missing half of "speaker→line" leaves no dangling arrow:
// "→走" becomes "走".
std::string strip_arrows(const std::string& text) { return text::strip_chars(text, kArrow); }

// The counted item form of dialogues and events: plain text gets the
// "对话N：" / "事件N：" lead unless it already has the word.
std::string counted_text(const ordered_json& item, int index, const char* word) {
  // "你好" with index 2 and word "对话" becomes "对话2：你好". Text that already starts with the word keeps
  // whatever number it carries.
  const std::string text = stringify_plan_value(item);
  if (text.empty()) return "";
  if (text::starts_with(text, word)) return text;
  return std::string(word) + std::to_string(index) + "：" + text;
}

// Takes the unused index so that it fits the PlanItemFormat signature render_list_section calls.
std::string plain_item(const ordered_json& item, int /*index*/) {
  return stringify_plan_value(item);
}

// An object gives one line per key, where stringify_plan_value would fold it into a single text:
// {"修为": "突破", "心境": ""} yields just "修为：突破". An array becomes one line joined by "、".
std::vector<std::string> state_change_lines(const ordered_json& value) {
  std::vector<std::string> lines;
  if (value.is_object()) {
    for (const auto& [key, entry] : value.items()) {
      const std::string text = stringify_plan_value(entry);
      if (!text.empty()) lines.push_back(key + "：" + text);
    }
    return lines;
  }
  const std::string text = stringify_plan_value(value);
  if (!text.empty()) lines.push_back(text);
  return lines;
}

// Empty lines mean the plan had nothing for this section; the title is set either way.
struct Section {
  std::vector<std::string> lines;
  std::string title;
};

std::vector<Section> plan_sections(const ordered_json& plan) {
  const auto section_value = [&](const Keys& keys) {
    const ordered_json* value = pick(plan, keys);
    return value == nullptr ? ordered_json() : *value;
  };
  // Positions are fixed: each index below pairs lines with the title of the same index, and the
  // renderer prints them in this order.
  std::vector<Section> sections(7);
  const std::string opening =
      stringify_plan_value(section_value({"opening_entry", "opening", "entry_point", "cut_in"}));
  if (!opening.empty()) sections[0].lines.push_back(opening);
  sections[1].lines =
      render_list_section(section_value({"scene_transitions", "scenes"}), format_scene_transition);
  sections[2].lines =
      render_list_section(section_value({"key_dialogues", "dialogues"}), format_dialogue);
  sections[3].lines = render_list_section(section_value({"event_chain", "events"}), format_event);
  // format_decision takes no index, so the lambda drops it.
  sections[4].lines =
      render_list_section(section_value({"character_decisions", "decisions"}),
                          [](const ordered_json& item, int) { return format_decision(item); });
  sections[5].lines =
      render_list_section(section_value({"payoff_reversals", "payoffs", "reversals"}), plain_item);
  sections[6].lines =
      state_change_lines(section_value({"protagonist_state_change", "state_change"}));
  sections[0].title = "一、开篇切入点：";
  sections[1].title = "二、场景转换列表：";
  // The counts are of rendered lines, so titles are built after the lines. Three dialogues of
  // which one is a blank string give "2组".
  sections[2].title = "三、关键对话（" + std::to_string(sections[2].lines.size()) + "组）：";
  sections[3].title = "四、剧情事件链（" + std::to_string(sections[3].lines.size()) + "个事件）：";
  sections[4].title = "五、角色关键决策：";
  sections[5].title = "六、爽点/反转设计：";
  sections[6].title = "七、主角状态变化：";
  return sections;
}

}  // namespace

// Reads a chapter number leniently: 3, 3.9 and " 3 " all give 3, since fractions are dropped and
// strings stripped. Text such as "3章", a lone sign, booleans and null give nullopt.
std::optional<long long> plan_row_number(const ordered_json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string text = text::strip(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // The digits are already checked, so what can still fail is a value too large for long long; it
  // counts as unreadable.
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Missing, null, white space and an empty list are blank. Numbers, booleans and objects count as
// filled in, so a field set to 0 or false passes.
bool is_blank_field(const ordered_json& row, const std::string& field) {
  const auto it = row.find(field);
  if (it == row.end() || it->is_null()) return true;
  if (it->is_string()) return text::is_blank(it->get<std::string>());
  if (it->is_array()) return it->empty();
  return false;
}

}  // namespace

// These are the section titles without the colon and the counts, so "三、关键对话" matches "三、关键对话（2组）："
// whatever the number. Change them together with the titles in plan_sections.
const std::vector<std::string>& chapter_plan_section_markers() {
  static const std::vector<std::string> kMarkers = {
      "一、开篇切入点",   "二、场景转换列表",  "三、关键对话",    "四、剧情事件链",
      "五、角色关键决策", "六、爽点/反转设计", "七、主角状态变化"};
  return kMarkers;
}

std::string stringify_plan_value(const ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return text::strip(value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::string> parts;
    // Empty items vanish and nested lists flatten: ["a", ["b", "", "c"]] gives "a、b、c".
    for (const ordered_json& item : value) {
      std::string text = stringify_plan_value(item);
      if (!text.empty()) parts.push_back(std::move(text));
    }
    return text::join(parts, "、");
  }
  if (value.is_object()) {
    // The first of these keys with non-empty text speaks for the whole object and the rest is
    // dropped: {"name": "B", "summary": "A"} gives "A".
    for (const char* key :
         {"content", "summary", "description", "text", "purpose", "decision", "change"}) {
      const auto it = value.find(key);
      if (it == value.end()) continue;
      std::string text = stringify_plan_value(*it);
      if (!text.empty()) return text;
    }
    // Without such a key all non-empty entries are kept in their stored order: {"name": "B",
    // "age": 3} gives "name：B；age：3".
    std::vector<std::string> pairs;
    for (const auto& [key, entry] : value.items()) {
      const std::string text = stringify_plan_value(entry);
      if (!text.empty()) pairs.push_back(key + "：" + text);
    }
    return text::join(pairs, "；");
  }
  return text::strip(text::str(value));
}

std::string format_scene_transition(const ordered_json& item, int index) {
  if (!item.is_object()) return stringify_plan_value(item);
  const std::string scene =
      or_default(pick_text(item, {"scene", "name"}), "场景" + std::to_string(index));
  const std::string location = or_default(pick_text(item, {"location", "place"}), "未定地点");
  const std::string cast = or_default(pick_text(item, {"cast", "characters", "roles"}), "未定人物");
  const std::string purpose = pick_text(item, {"purpose", "event", "summary", "description"});
  return text::strip(scene + " → " + location + " | " + cast + " | " + purpose);
}

std::string format_dialogue(const ordered_json& item, int index) {
  if (!item.is_object()) return counted_text(item, index, "对话");
  const std::string speaker = pick_text(item, {"speaker", "from", "role"});
  const std::string line = pick_text(item, {"line", "says", "content"});
  const std::string reply = pick_text(item, {"reply", "response", "to"});
  const std::string purpose = pick_text(item, {"purpose", "effect", "result"});
  std::vector<std::string> parts;
  // Skipped when both halves are empty, so that no empty part reaches the join. Speaker 甲, line 走
  // and reply 不 at index 1 give "对话1：甲→走 | 不".
  if (!speaker.empty() || !line.empty()) parts.push_back(strip_arrows(speaker + kArrow + line));
  if (!reply.empty()) parts.push_back(reply);
  if (!purpose.empty()) parts.push_back(purpose);
  return "对话" + std::to_string(index) + "：" + text::join(parts, " | ");
}

// The phase is optional: 起 and 相遇 at index 1 give "事件1（起）：相遇", and without a phase "事件1：相遇".
std::string format_event(const ordered_json& item, int index) {
  if (!item.is_object()) return counted_text(item, index, "事件");
  const std::string phase = pick_text(item, {"phase", "type", "stage"});
  const std::string content = pick_text(item, {"content", "event", "summary", "description"});
  std::string out = "事件" + std::to_string(index);
  if (!phase.empty()) out += "（" + phase + "）";
  return out + "：" + content;
}

std::string format_decision(const ordered_json& item) {
  if (!item.is_object()) return stringify_plan_value(item);
  const std::string actor = pick_text(item, {"actor", "character", "role"});
  const std::string decision = pick_text(item, {"decision", "action", "content"});
  const std::string purpose = pick_text(item, {"purpose", "result", "effect"});
  // Arrows are trimmed before the purpose is added. Actor 甲, decision 留下 and purpose 护城 give
  // "甲→留下→护城"; an object with none of the keys gives empty text, which render_list_section drops.
  std::string out = strip_arrows(actor + kArrow + decision);
  if (!purpose.empty()) out += kArrow + purpose;
  return out;
}

std::vector<std::string> render_list_section(const ordered_json& value,
                                             const PlanItemFormat& format) {
  std::vector<std::string> lines;
  // A value that is not a list never reaches `format`: it is flattened to at most one line,
  // without a number.
  if (!value.is_array()) {
    std::string text = stringify_plan_value(value);
    if (!text.empty()) lines.push_back(std::move(text));
    return lines;
  }
  int index = 0;
  for (const ordered_json& item : value) {
    // The index advances for dropped items too, so numbers follow the position in the plan: with a
    // blank second item, the third is still number 3.
    std::string line = format(item, ++index);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::string render_chapter_execution_plan(const ordered_json& plan) {
  // A string is taken as already rendered text and only stripped.
  if (plan.is_string()) return text::strip(plan.get<std::string>());
  if (!plan.is_object()) return "";
  std::vector<std::string> lines;
  for (Section& section : plan_sections(plan)) {
    lines.push_back(section.title);
    // The placeholder goes to the output and not into the section. Even {} therefore renders seven
    // headings, so a non-empty result does not prove content; chapter_plan_has_section_content
    // answers that.
    if (section.lines.empty()) lines.push_back(kPending);
    for (std::string& line : section.lines) lines.push_back(std::move(line));
  }
  return text::strip(text::join(lines, "\n"));
}

bool chapter_plan_has_section_content(const ordered_json& plan) {
  if (!plan.is_object()) return false;
  for (const Section& section : plan_sections(plan)) {
    if (!section.lines.empty()) return true;
  }
  return false;
}

namespace {

// The foreshadowing action as the author reads it: the contract's English
// words become Chinese, "none" says nothing worth a line; any other text stays.
std::string foreshadow_action_text(const std::string& action) {
  // Matched without regard to ASCII case or outer white space. The empty text for "none" makes the
  // caller leave out the whole line.
  static const std::pair<const char*, const char*> kActions[] = {
      {"plant", "埋设"}, {"advance", "推进"}, {"resolve", "回收"}, {"none", ""}};
  const std::string key = text::ascii_lower(text::strip(action));
  for (const auto& [word, said] : kActions) {
    if (key == word) return said;
  }
  return action;
}

}  // namespace

std::string render_lightweight_act_chapter_outline(const ordered_json& row) {
  const std::pair<const char*, Keys> kLines[] = {
      {"主事件：", {"main_event"}},
      {"承接上一章：", {"handoff_from_previous"}},
      {"交给下一章：", {"handoff_to_next"}},
      {"需推进线索：", {"required_threads"}},
      {"地点提示：", {"location_hint"}},
      {"出场提示：", {"cast_hint", "characters"}},
      {"回报类型：", {"thrill_type", "thrill_description"}},
      {"伏笔操作：", {"foreshadow_detail", "foreshadow_action"}},
  };
  std::vector<std::string> lines;
  for (const auto& [label, keys] : kLines) {
    std::string text = pick_text(row, keys);
    // Only this row's text may be translated, and only when foreshadow_detail is empty, so that
    // the text came from the action. An action of "Plant" alone gives "伏笔操作：埋设", while a detail is
    // printed as written.
    if (keys.size() == 2 && keys[1] == std::string("foreshadow_action") &&
        pick_text(row, {keys[0]}).empty()) {
      text = foreshadow_action_text(text);
    }
    if (!text.empty()) lines.push_back(label + text);
  }
  return text::strip(text::join(lines, "\n"));
}

bool has_rendered_chapter_execution_plan(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string trimmed = text::strip(*text);
  if (trimmed.empty()) return false;
  int found = 0;
  for (const std::string& marker : chapter_plan_section_markers()) {
    if (trimmed.find(marker) != std::string::npos) ++found;
  }
  // Five of the seven markers suffice, so text that lost up to two headings still counts. Each
  // marker counts once, however often it occurs.
  return found >= 5;
}

// Collects every problem instead of stopping at the first; an empty result means the plan passed.
// Only a value that is not a list ends the check early.
std::vector<std::string> validate_lightweight_act_plan(const ordered_json& chapters,
                                                       int expected_count,
                                                       const ChapterPlanningPolicy& policy) {
  if (!chapters.is_array()) return {"chapters must be a list"};
  std::vector<std::string> errors;
  if (expected_count <= 0) errors.emplace_back("expected chapter count must be positive");
  // The size is cast to a signed type so that a negative expected count compares correctly. An
  // expected count of 0 with two chapters reports both this and the error above.
  if (static_cast<long long>(chapters.size()) != expected_count) {
    errors.push_back("expected " + std::to_string(expected_count) + " chapters, got " +
                     std::to_string(chapters.size()));
  }
  int index = 0;
  for (const ordered_json& row : chapters) {
    const std::string position = std::to_string(++index);
    if (!row.is_object()) {
      errors.push_back("chapter " + position + " must be an object");
      // The position was already advanced, so rows after a malformed one are still checked against
      // their true place.
      continue;
    }
    const auto number = row.find("number");
    // Numbers must run 1, 2, 3 in row order. plan_row_number lets "2" and 2.0 pass in second
    // place, and its nullopt differs from any index, so an unreadable number is reported too.
    if (number == row.end() || plan_row_number(*number) != index) {
      errors.push_back("chapter " + position + " number must be " + position);
    }
    for (const std::string& field : policy.required_act_plan_fields) {
      if (is_blank_field(row, field))
        errors.push_back("chapter " + position + " missing required field: " + field);
    }
  }
  return errors;
}

// Keeps the end of the text, not its start: "abcdef" with limit 4 gives "cdef". White space is
// stripped before counting, and the limit is in code points, so a Chinese character counts as one
// and is not split.
std::string truncate_text(std::optional<std::string_view> text, int limit) {
  if (!text || limit <= 0) return "";
  const std::string trimmed = text::strip(*text);
  if (trimmed.empty()) return "";
  if (text::code_point_length(trimmed) <= static_cast<std::size_t>(limit)) return trimmed;
  return text::tail(trimmed, static_cast<std::size_t>(limit));
}

std::optional<nlohmann::ordered_json> act_plan_chapters(const nlohmann::ordered_json& answer) {
  const auto plan = llm_json::expected_object_or_sole_item(answer, {"chapters"});
  if (!plan) return std::nullopt;
  // Handed back whatever its type is; validate_lightweight_act_plan is what rejects a value that
  // is not a list.
  return plan->at("chapters");
}

}  // namespace vellumor::application
