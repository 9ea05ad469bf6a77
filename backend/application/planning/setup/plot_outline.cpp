/*
 * Turns a model's answer, or an outline that a caller already holds, into one fixed plot outline
 * shape with exactly five stages. The continuation handler parses the accepted content, reads it
 * once through the session's output bindings and once as a wrapped or flat answer, and merges the
 * two readings. The merged outline then passes through the payload normaliser, which resolves
 * alias keys, converts a stage plan keyed by phase into an array, and fills in chapter ranges and
 * percent labels. The phase table ties these steps together, because a stage's position in the
 * array selects its phase, its default label and its default range. Input that cannot be brought
 * into this shape is refused by an exception, so no partial outline is returned.
 */
#include "application/planning/setup/plot_outline.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "application/planning/setup/setup_stage_contracts.h"
#include "application/planning/setup/setup_values.h"
#include "common/json/json_numbers.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/llm_json/llm_json_parse.h"

namespace vellumor::application::planning::setup {
namespace {

using OrderedJson = nlohmann::ordered_json;

// One row of the phase table. The share is cumulative: it is the point of the book where the phase
// ends, not its length, so 0.15 followed by 0.4 gives the second phase a quarter of the chapters.
// Aliases are compared after canonical_phase has lowercased the text and turned spaces and hyphens
// into underscores, so a new alias must be written in that form.
struct Phase {
  const char* phase;
  const char* label;
  double share;
  std::vector<const char*> aliases;
  std::vector<const char*> legacy_keys;
};

// The order of the rows is part of the contract: default_chapter_ranges and normalize_stage_plan
// both index by position. Shares must rise and end at 1.0, and the row count must match the
// literal 5 that normalize_stage_plan checks.
const std::vector<Phase>& phases() {
  static const std::vector<Phase> kPhases = {
      {"opening",
       "开篇阶段",
       0.15,
       {"opening", "open", "start", "beginning", "setup", "开篇", "开篇阶段", "开局", "起始"},
       {"stage_opening_1_15", "stage_opening", "opening"}},
      {"development",
       "发展阶段",
       0.4,
       {"development", "develop", "rising", "rising_action", "发展", "发展阶段", "展开"},
       {"stage_develop_15_40", "stage_develop", "development"}},
      {"deepening",
       "深化阶段",
       0.7,
       {"deepening", "deepen", "middle", "mid", "深化", "深化阶段", "深入"},
       {"stage_deepen_40_70", "stage_deepen", "deepening"}},
      {"climax",
       "高潮阶段",
       0.9,
       {"climax", "peak", "high", "高潮", "高潮阶段", "爆发"},
       {"stage_climax_70_90", "stage_climax", "climax"}},
      {"ending",
       "收尾阶段",
       1.0,
       {"ending", "end", "finale", "resolution", "收尾", "收尾阶段", "结尾", "结局"},
       {"stage_end_90_100", "stage_end", "stage_ending", "ending"}},
  };
  return kPhases;
}

// In this list and the ones below, order is priority. The canonical key comes first, so an alias
// is used just when the keys before it give no text.
const std::vector<const char*> kOverviewKeys = {
    "main_story_overview", "outline_main", "main_axis", "overview",
    "story_overview",      "故事主线概述", "主线概述",  "故事概述"};
const std::vector<const char*> kEndingKeys = {
    "expected_ending", "ending_expect", "ending_expectation", "expectedEnding", "ending",
    "finale",          "预期结局",      "预期结尾",           "结局预期",       "故事最终走向"};
const std::vector<const char*> kConflictKeys = {"core_conflict", "coreConflict", "conflict",
                                                "main_conflict", "核心冲突",     "核心矛盾",
                                                "核心对抗"};
const std::vector<const char*> kStagePlanKeys = {"stage_plan", "stages", "阶段规划"};

// Whitespace-only text, zero and empty arrays count as present here. Callers that need real text
// also check the stripped result of text_form.
bool null_or_empty_text(const OrderedJson& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

std::string text_form(const OrderedJson& value) {
  return value.is_null() ? "" : text::strip(text::str(value));
}

// Returns the first non-blank text in key order. A value holding just spaces passes the first test
// but strips to nothing, so the search goes on to the next alias.
std::string first_text(const OrderedJson& outline, const std::vector<const char*>& keys) {
  for (const char* key : keys) {
    const auto found = outline.find(key);
    if (found == outline.end() || null_or_empty_text(*found)) continue;
    std::string value = text_form(*found);
    if (!value.empty()) return value;
  }
  return "";
}

// Expects an object. The three text fields are written even when no alias matched, and are then
// empty strings, which later steps must treat as absent. The alias keys themselves stay in the
// copy, and with no usable stage plan the copy keeps whatever "stage_plan" it had, possibly null
// or none.
OrderedJson alias_normalized(const OrderedJson& outline) {
  OrderedJson copy = outline;
  copy["main_story_overview"] = first_text(outline, kOverviewKeys);
  copy["expected_ending"] = first_text(outline, kEndingKeys);
  copy["core_conflict"] = first_text(outline, kConflictKeys);
  for (const char* key : kStagePlanKeys) {
    const auto found = outline.find(key);
    if (found != outline.end() && !null_or_empty_text(*found)) {
      copy["stage_plan"] = *found;
      break;
    }
  }
  return copy;
}

// Converts a plan keyed by phase into the array form, in phase order. It is all or nothing: one
// phase without usable content gives nullopt, so the caller never gets a plan with fewer than five
// stages.
std::optional<OrderedJson> legacy_stage_plan(const OrderedJson& plan) {
  if (!plan.is_object()) return std::nullopt;
  OrderedJson entries = OrderedJson::array();
  for (const Phase& phase : phases()) {
    const OrderedJson* value = nullptr;
    for (const char* key : phase.legacy_keys) {
      const auto found = plan.find(key);
      if (found != plan.end() && !null_or_empty_text(*found)) {
        value = &*found;
        break;
      }
    }
    if (!value) return std::nullopt;
    OrderedJson entry;
    if (value->is_object()) {
      // The author's further fields survive the conversion, but the phase is overwritten, because
      // the key under which the entry was found decides it.
      entry = *value;
      entry["phase"] = phase.phase;
      const std::string label = entry.contains("label") ? text_form(entry["label"]) : "";
      entry["label"] = label.empty() ? phase.label : label;
      bool has_content = false;
      for (const char* key : {"summary", "阶段任务", "内容"}) {
        if (entry.contains(key) && !text_form(entry[key]).empty()) has_content = true;
      }
      if (!has_content) return std::nullopt;
    } else {
      const std::string summary = text_form(*value);
      if (summary.empty()) return std::nullopt;
      entry = OrderedJson::object();
      entry["phase"] = phase.phase;
      entry["label"] = phase.label;
      entry["summary"] = summary;
      entry["key_goals"] = OrderedJson::array();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Zero stands for "not given": a missing key, an unreadable value, zero and negative numbers all
// end there, and the caller then uses the default range.
int positive_whole(const OrderedJson& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) return 0;
  std::optional<int> number;
  if (found->is_number() && !found->is_boolean()) number = json_numbers::whole_number(*found);
  if (found->is_string()) number = json_numbers::parse_whole_number(found->get<std::string>());
  return number && *number > 0 ? *number : 0;
}

std::string index_message(std::size_t index, const char* tail) {
  return "plot_outline.stage_plan[" + std::to_string(index) + "] " + tail;
}

// Position, not the entry's own phase name, decides which phase a stage becomes. Supplied chapter
// numbers win over the defaults, each side on its own, and the result carries the entry's unknown
// keys first and the canonical ones after them.
OrderedJson normalize_stage_plan(const OrderedJson& plan, int target) {
  if (!plan.is_array()) throw vellumor::text::InvalidArgument("plot_outline.stage_plan 必须是数组");
  if (plan.size() != 5)
    throw vellumor::text::InvalidArgument("plot_outline.stage_plan 必须包含 5 个阶段");
  const auto defaults = default_chapter_ranges(target);
  // The percentages need one common total before the first stage is labelled. If a stage runs past
  // the target, the book is taken as that long: with target 100 and a last stage of 101 to 120,
  // the total is 120 and the label is "83-100%".
  int total = target;
  for (const auto& entry : plan) {
    if (entry.is_object()) total = std::max(total, positive_whole(entry, "chapter_end"));
  }
  static const std::set<std::string> kOwnKeys = {
      "label", "phase", "summary", "key_goals", "chapter_start", "chapter_end", "range_percent"};
  // Differs from the set above in leaving out "summary", so a summary value passed over as not
  // truthy can still be gathered as text below.
  static const std::set<std::string> kNotGathered = {
      "label", "phase", "key_goals", "chapter_end", "chapter_start", "range_percent"};
  OrderedJson result = OrderedJson::array();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const OrderedJson& entry = plan[i];
    if (!entry.is_object()) throw vellumor::text::InvalidArgument(index_message(i, "必须是对象"));
    std::string summary;
    for (const char* key : {"summary", "阶段任务", "内容"}) {
      const auto found = entry.find(key);
      if (found != entry.end() && text::is_truthy(*found)) {
        summary = text_form(*found);
        break;
      }
    }
    // Without a usable summary, the entry's remaining fields are joined one per line in their own
    // order. A summary of mere spaces also lands here, since it ends the search above but strips
    // to nothing.
    if (summary.empty()) {
      std::vector<std::string> parts;
      for (const auto& [key, value] : entry.items()) {
        if (kNotGathered.count(key) || value.is_null()) continue;
        std::string part = text_form(value);
        if (!part.empty()) parts.push_back(std::move(part));
      }
      summary = text::join(parts, "\n");
    }
    if (summary.empty())
      throw vellumor::text::InvalidArgument(index_message(i, "至少需要一个内容字段"));
    OrderedJson goals = OrderedJson::array();
    if (entry.contains("key_goals") && entry["key_goals"].is_array()) {
      for (const auto& goal : entry["key_goals"]) {
        std::string value = text_form(goal);
        if (!value.empty()) goals.push_back(std::move(value));
      }
    }
    const int given_start = positive_whole(entry, "chapter_start");
    const int given_end = positive_whole(entry, "chapter_end");
    const int start = given_start > 0 ? given_start : defaults[i].first;
    const int end = given_end > 0 ? given_end : defaults[i].second;
    // One side may be supplied and the other a default, so the pair can contradict itself. With
    // target 100, a first stage that gives just chapter_start 50 meets the default end 15 and is
    // refused.
    if (start > end) throw vellumor::text::InvalidArgument(index_message(i, "章节范围不合法"));
    const Phase& own = phases()[i];
    const std::string given_phase = entry.contains("phase") ? text_form(entry["phase"]) : "";
    const std::string given_label = entry.contains("label") ? text_form(entry["label"]) : "";
    std::string named = canonical_phase(given_phase);
    if (named.empty()) named = canonical_phase(given_label);
    OrderedJson normalized = OrderedJson::object();
    for (const auto& [key, value] : entry.items()) {
      if (!kOwnKeys.count(key)) normalized[key] = value;
    }
    // Keeps the original wording when the entry named another phase than its position gives. A
    // third entry marked "climax" becomes "deepening" with source_phase "climax". A source_phase
    // already there is kept, so normalising a second time does not overwrite it.
    if (!named.empty() && named != own.phase && !normalized.contains("source_phase")) {
      normalized["source_phase"] = given_phase.empty() ? given_label : given_phase;
    }
    normalized["phase"] = own.phase;
    normalized["label"] = given_label.empty() ? own.label : given_label;
    normalized["range_percent"] = range_percent_label(start, end, total);
    normalized["chapter_start"] = start;
    normalized["chapter_end"] = end;
    normalized["summary"] = summary;
    normalized["key_goals"] = goals;
    result.push_back(std::move(normalized));
  }
  return result;
}

// The outline the session's output bindings pick out of the answer.
std::optional<OrderedJson> bound_outline(const domain::InvocationSession& session,
                                         const OrderedJson& answer) {
  const OrderedJson values = bound_output_values(session, answer);
  if (values.empty()) return std::nullopt;
  const auto value_of = [&](const char* key) {
    return values.contains(key) ? values[key] : OrderedJson();
  };
  const OrderedJson outline = value_of("plot.outline");
  const OrderedJson stage_plan = value_of("plot.stage_plan");
  const std::pair<const char*, const char*> texts[] = {
      {"plot.main_story_overview", "main_story_overview"},
      {"plot.expected_ending", "expected_ending"},
      {"plot.core_conflict", "core_conflict"}};
  // A bound outline object is the base, and the separately bound stage plan and texts override its
  // fields. This happens before alias_normalized, which looks at the canonical keys first and so
  // lets the overrides win over aliases.
  if (outline.is_object()) {
    OrderedJson copy = outline;
    if (!stage_plan.is_null()) copy["stage_plan"] = stage_plan;
    for (const auto& [key, field] : texts) {
      const std::string text = text_form(value_of(key));
      if (!text.empty()) copy[field] = text;
    }
    return alias_normalized(copy);
  }
  bool any_text = false;
  for (const auto& [key, field] : texts) any_text = any_text || !text_form(value_of(key)).empty();
  if (stage_plan.is_null() && !any_text) return std::nullopt;
  OrderedJson built = OrderedJson::object();
  // No outline object was bound, so one is built from the pieces. It may be partial, with empty
  // texts or a null stage plan, and the handler fills those gaps from the other reading where
  // there is one.
  for (const auto& [key, field] : texts) built[field] = text_form(value_of(key));
  built["stage_plan"] = stage_plan;
  return alias_normalized(built);
}

// A "plot_outline" key settles the matter: if its value is not an object, the flat fields beside
// it are not tried. The flat form counts just when all three texts are there and its stage plan is
// an object covering the five phases; its other fields are dropped.
std::optional<OrderedJson> legacy_outline(const OrderedJson& answer) {
  if (answer.contains("plot_outline")) {
    if (answer["plot_outline"].is_object()) return alias_normalized(answer["plot_outline"]);
    return std::nullopt;
  }
  const OrderedJson normalized = alias_normalized(answer);
  if (normalized["main_story_overview"].get<std::string>().empty() ||
      normalized["expected_ending"].get<std::string>().empty() ||
      normalized["core_conflict"].get<std::string>().empty() ||
      !normalized.contains("stage_plan")) {
    return std::nullopt;
  }
  const auto converted = legacy_stage_plan(normalized["stage_plan"]);
  if (!converted) return std::nullopt;
  OrderedJson outline = OrderedJson::object();
  outline["main_story_overview"] = normalized["main_story_overview"];
  outline["expected_ending"] = normalized["expected_ending"];
  outline["core_conflict"] = normalized["core_conflict"];
  outline["stage_plan"] = *converted;
  return outline;
}

int handler_target(const domain::InvocationSession& session) {
  const OrderedJson aliases = session_input_aliases(session);
  OrderedJson value;
  const auto found = aliases.find("novel.target_chapters");
  // A zero from the session's inputs counts as unset, so the setup context gets its turn before
  // the fixed default.
  if (found != aliases.end() && !null_or_empty_text(*found) && *found != OrderedJson(0)) {
    value = *found;
  } else {
    const OrderedJson setup_context = session_setup_context(session);
    if (setup_context.contains("target_chapters")) value = setup_context["target_chapters"];
  }
  std::optional<int> number;
  if (value.is_number() && !value.is_boolean()) number = json_numbers::whole_number(value);
  if (value.is_string()) number = json_numbers::parse_whole_number(value.get<std::string>());
  const int target = number.value_or(0);
  // Zero or an unreadable value becomes 100 chapters, while a negative number becomes 1.
  return target == 0 ? 100 : std::max(1, target);
}

}  // namespace

// Works phase by phase, each range starting right after the previous end. For 100 chapters it
// gives 1-15, 16-40, 41-70, 71-90 and 91-100. The last phase takes the target itself, so rounding
// cannot lose the final chapter.
std::vector<std::pair<int, int>> default_chapter_ranges(int target) {
  std::vector<std::pair<int, int>> ranges;
  const auto& all = phases();
  int previous_end = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    int end = target;
    if (i + 1 < all.size()) {
      end = static_cast<int>(
          std::nearbyint(static_cast<double>(target) * all[i].share));  // ties to even
      // The lower bound gives the phase at least one chapter, and the upper bound then leaves one
      // for each later phase. For 5 chapters the third phase rounds 3.5 to 4, is cut to 5 - 2 = 3,
      // and the ranges become 1-1 through 5-5.
      end = std::max(end, previous_end + 1);
      end = std::min(end, target - static_cast<int>(all.size() - 1 - i));
    }
    int start = previous_end + 1;
    if (i > 0) {
      // Fewer chapters than phases: later defaults stay inside the book
      // instead of falling below chapter 1.
      start = std::max(start, 1);
      end = std::max(end, start);
      if (target >= 1) {
        // The next start can lie past the end of a very short book, so ranges may overlap here.
        // For 3 chapters, the last two phases both become 3-3.
        start = std::min(start, target);
        end = std::min(std::max(end, start), target);
      }
    }
    ranges.emplace_back(start, end);
    previous_end = end;
  }
  return ranges;
}

// The start is measured from the end of the chapter before it, so neighbouring stages share a
// boundary: of 100 chapters, 16-40 gives "15-40%". The first stage would start at 0 and is raised
// to 1, as in "1-15%".
std::string range_percent_label(int start, int end, int total) {
  const double t = std::max(1, total);
  int start_percent = static_cast<int>(std::trunc((static_cast<double>(start - 1) / t) * 100.0));
  int end_percent = static_cast<int>(std::trunc((static_cast<double>(end) / t) * 100.0));
  start_percent = std::clamp(start_percent, 1, 100);
  end_percent = std::clamp(end_percent, start_percent, 100);
  return std::to_string(start_percent) + "-" + std::to_string(end_percent) + "%";
}

// Matches whole aliases, not parts of a text: "Rising Action" becomes "rising_action" and names
// "development", while a longer phrase around it names nothing.
std::string canonical_phase(const std::string& value) {
  std::string key = text::to_lower(text::strip(value));
  key = text::replace_all(text::replace_all(key, "-", "_"), " ", "_");
  for (const Phase& phase : phases()) {
    for (const char* alias : phase.aliases) {
      if (key == alias) return phase.phase;
    }
  }
  return "";
}

OrderedJson normalize_setup_plot_outline_payload(const OrderedJson& raw_outline,
                                                 int target_chapters) {
  if (!raw_outline.is_object())
    throw vellumor::text::InvalidArgument("缺少剧情总纲，请先生成或填写剧情总纲");
  OrderedJson outline = alias_normalized(raw_outline);
  if (outline.contains("stage_plan") && outline["stage_plan"].is_object()) {
    // A failed conversion leaves the object in place, and normalize_stage_plan then refuses it
    // because it is not an array.
    if (auto converted = legacy_stage_plan(outline["stage_plan"]))
      outline["stage_plan"] = *converted;
  }
  const OrderedJson stage_plan = normalize_stage_plan(
      outline.contains("stage_plan") ? outline["stage_plan"] : OrderedJson(), target_chapters);
  OrderedJson result = OrderedJson::object();
  for (const auto& [key, value] : outline.items()) {
    // Drops the empty strings that alias_normalized wrote for missing texts. Callers must
    // therefore test for a text field before reading it, as the handler does.
    if (key == "stage_plan" || null_or_empty_text(value)) continue;
    result[key] = value;
  }
  result["stage_plan"] = stage_plan;
  return result;
}

domain::JsonMap setup_plot_outline_handler(const invocation::ContinuationContext& context) {
  const domain::InvocationSession& session = context.session;
  const auto parsed = llm_json::parse_llm_json_to_any(context.decision.accepted_content);
  if (!parsed.value) {
    throw vellumor::text::InvalidArgument(
        "剧情总纲 JSON 解析失败: " +
        (parsed.errors.empty() ? std::string("未知错误") : parsed.errors.front()));
  }
  OrderedJson answer = *parsed.value;
  // An answer wrapped in an array is accepted through its first element; further elements are
  // ignored.
  if (answer.is_array() && !answer.empty() && answer[0].is_object()) answer = answer[0];
  if (!answer.is_object()) throw vellumor::text::InvalidArgument("剧情总纲输出必须是 JSON 对象");
  const auto bound = bound_outline(session, answer);
  const auto legacy = legacy_outline(answer);
  OrderedJson raw;
  if (bound && legacy) {
    raw = *legacy;
    // The bound reading wins field by field, but its blanks are skipped. Without that test, the
    // empty texts and null stage plan of a partial binding would erase good values from the other
    // reading.
    for (const auto& [key, value] : bound->items()) {
      if (!null_or_empty_text(value)) raw[key] = value;
    }
  } else if (bound) {
    raw = *bound;
  } else if (legacy) {
    raw = *legacy;
  } else {
    throw vellumor::text::InvalidArgument("缺少剧情总纲，请先生成或填写剧情总纲");
  }
  const OrderedJson outline = normalize_setup_plot_outline_payload(raw, handler_target(session));
  OrderedJson result = OrderedJson::object();
  result["novel_id"] = session_novel_id(session);
  result["plot_outline"] = outline;
  // The stage plan and the texts are repeated beside the outline, taken from the normalised
  // version so that both places agree.
  result["stage_plan"] = outline["stage_plan"];
  result["session_id"] = session.id;
  for (const char* key : {"main_story_overview", "expected_ending", "core_conflict"}) {
    if (outline.contains(key)) result[key] = outline[key];
  }
  return domain::JsonMap(result);
}

void register_setup_plot_outline_continuation() {
  invocation::register_continuation_handler(kPlotOutlineContinuation, setup_plot_outline_handler);
}

}  // namespace vellumor::application::planning::setup
