#include "application/analysis/macro_refactor_scanner.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "domain/character_state/character_state.h"
#include "domain/memory/narrative_events.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using PlainJson = nlohmann::json;

// The repository reads every chapter up to this one: all of a book.
constexpr int kAllChapters = 999999;

auto& macro_scanner_log() {
  static auto logger = logging::get_logger("application.analysis.macro_refactor_scanner");
  return logger;
}

struct TraitRule {
  std::string_view trait;
  std::vector<std::string> tags;
};

const std::array<TraitRule, 4>& trait_rules() {
  static const std::array<TraitRule, 4> kRules = {{
      {"冷酷", {"动机:冲动", "情绪:愤怒", "行为:鲁莽", "情绪:激动"}},
      {"理性", {"动机:感性", "情绪:激动", "行为:冲动"}},
      {"谨慎", {"行为:鲁莽", "动机:冲动", "行为:冲动"}},
      {"温和", {"情绪:愤怒", "行为:暴力", "情绪:激动"}},
  }};
  return kRules;
}

struct Classification {
  std::string type = "ooc";
  std::optional<std::string> scar_id;
  std::optional<std::string> breakout_reason;
  std::optional<std::string> character_id;
};

std::optional<std::string> event_character(const PlainJson& event) {
  const auto mutations = event.find("mutations");
  if (mutations == event.end() || !mutations->is_array()) return std::nullopt;
  for (const PlainJson& mutation : *mutations) {
    if (!mutation.is_object()) continue;
    const auto entity = mutation.find("entity_id");
    if (entity != mutation.end() && entity->is_string() && !entity->get<std::string>().empty()) {
      return entity->get<std::string>();
    }
  }
  return std::nullopt;
}

Classification classify(domain::CharacterStateRepository* states, const PlainJson& event, const std::string& novel_id,
                        const std::vector<std::string>& tags) {
  Classification result;
  if (states == nullptr) return result;
  result.character_id = event_character(event);
  if (!result.character_id) return result;
  const auto state = states->get(*result.character_id, novel_id);
  if (!state) return result;
  const auto scars = state->check_scar_trigger(tags);
  if (!scars.empty()) {
    const auto& scar = scars.front();
    result.type = "scar_triggered";
    result.scar_id = scar.id;
    result.breakout_reason = "角色伤疤'" + scar.impact + "'被触发（来源：第" + std::to_string(scar.source_chapter) +
                             "章 " + scar.source_event + "）";
    return result;
  }
  for (const auto& motivation : state->get_active_motivations()) {
    if (motivation.priority < 8) continue;
    result.type = "breakout";
    result.breakout_reason = "角色执念'" + motivation.description + "'驱动的行为突破（来源：第" +
                             std::to_string(motivation.source_chapter) + "章 " + motivation.source_event + "）";
    break;
  }
  return result;
}

std::string breakpoint_reason(const std::string& trait, const std::string& tags_text, const Classification& kind) {
  const std::string head = "人设 '" + trait + "' 与事件标签 [" + tags_text + "] 冲突";
  if (kind.type == "breakout") return head + "，但这是人物突破时刻：" + kind.breakout_reason.value_or("");
  if (kind.type == "scar_triggered") return head + "，但这是伤疤触发的应激反应：" + kind.breakout_reason.value_or("");
  return head + "（无合理原因的偏离）";
}

std::optional<std::vector<std::string>> target_tags_of(const std::string& trait,
                                                       const std::optional<std::vector<std::string>>& custom) {
  if (custom) return custom;
  return trait_conflict_rule(trait);
}

}  // namespace

std::optional<std::vector<std::string>> trait_conflict_rule(const std::string& trait) {
  for (const auto& rule : trait_rules()) {
    if (rule.trait == trait) return rule.tags;
  }
  return std::nullopt;
}

std::vector<std::string> conflicting_tags(const PlainJson& event, const std::vector<std::string>& target_tags) {
  std::vector<std::string> found;
  const auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return found;
  for (const PlainJson& tag : *tags) {
    if (!tag.is_string()) continue;
    const auto& text = tag.get_ref<const std::string&>();
    if (std::find(target_tags.begin(), target_tags.end(), text) == target_tags.end()) continue;
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  }
  return found;
}

nlohmann::ordered_json breakpoint_json(const ports::LogicBreakpoint& breakpoint) {
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  return {{"event_id", breakpoint.event_id},
          {"chapter", breakpoint.chapter},
          {"reason", breakpoint.reason},
          {"tags", breakpoint.tags},
          {"breakpoint_type", breakpoint.breakpoint_type},
          {"related_scar_id", optional_text(breakpoint.related_scar_id)},
          {"breakout_reason", optional_text(breakpoint.breakout_reason)},
          {"character_id", optional_text(breakpoint.character_id)}};
}

MacroRefactorScannerImpl::MacroRefactorScannerImpl(domain::memory::NarrativeEventRepository& events,
                                                   domain::CharacterStateRepository* states)
    : events_(events), states_(states) {}

std::vector<ports::LogicBreakpoint> MacroRefactorScannerImpl::scan_events(const std::vector<PlainJson>& events,
                                                                          const std::string& novel_id,
                                                                          const std::string& trait,
                                                                          const std::vector<std::string>& target_tags) {
  std::vector<ports::LogicBreakpoint> breakpoints;
  std::array<int, 3> counts{};
  for (const PlainJson& event : events) {
    std::vector<std::string> tags = conflicting_tags(event, target_tags);
    if (tags.empty()) continue;
    const Classification kind = classify(states_, event, novel_id, tags);
    ports::LogicBreakpoint breakpoint;
    breakpoint.event_id = event.value("event_id", std::string());
    const auto chapter = event.find("chapter_number");
    breakpoint.chapter = chapter != event.end() && chapter->is_number_integer() ? chapter->get<int>() : 0;
    breakpoint.reason = breakpoint_reason(trait, text::join(tags, "、"), kind);
    breakpoint.tags = std::move(tags);
    breakpoint.breakpoint_type = kind.type;
    breakpoint.related_scar_id = kind.scar_id;
    breakpoint.breakout_reason = kind.breakout_reason;
    breakpoint.character_id = kind.character_id;
    ++counts[kind.type == "ooc" ? 0 : kind.type == "breakout" ? 1 : 2];
    breakpoints.push_back(std::move(breakpoint));
  }
  VLOG_INFO(macro_scanner_log(), "Scanned {} events for trait '{}': OOC={}, Breakout={}, Scar={}", events.size(), trait,
            counts[0], counts[1], counts[2]);
  return breakpoints;
}

std::vector<ports::LogicBreakpoint> MacroRefactorScannerImpl::scan_breakpoints(
    const std::string& novel_id, const std::string& trait,
    const std::optional<std::vector<std::string>>& conflict_tags) {
  const auto targets = target_tags_of(trait, conflict_tags);
  if (!targets || targets->empty()) {
    VLOG_WARN(macro_scanner_log(), "No conflict rules defined for trait '{}' and no custom tags provided", trait);
    return {};
  }
  return scan_events(events_.list_up_to_chapter(novel_id, kAllChapters), novel_id, trait, *targets);
}

std::vector<std::vector<ports::LogicBreakpoint>> MacroRefactorScannerImpl::scan_traits(
    const std::string& novel_id, const std::vector<std::string>& traits) {
  // One read for every trait: a long book holds tens of thousands of events.
  std::optional<std::vector<PlainJson>> events;
  std::vector<std::vector<ports::LogicBreakpoint>> results;
  for (const auto& trait : traits) {
    const auto targets = trait_conflict_rule(trait);
    if (!targets) {
      VLOG_WARN(macro_scanner_log(), "No conflict rules defined for trait '{}' and no custom tags provided", trait);
      results.emplace_back();
      continue;
    }
    if (!events) events = events_.list_up_to_chapter(novel_id, kAllChapters);
    results.push_back(scan_events(*events, novel_id, trait, *targets));
  }
  return results;
}

}  // namespace vellumor::application
