/*
 * Checks a chapter's outline against the story state before it and reports what would break
 * continuity. The state is the one handed in, else the latest active snapshot before the chapter,
 * else an empty one. Four checks add violations in turn: dead characters, open actions, repeated
 * events and facts the point-of-view character does not know. The closing loop derives the verdict
 * and the repair plan from the blocking ones, so a new check must come before it. Matching is by
 * substring, with no understanding of the sentence.
 */
#include "application/evolution/evolution_gate_service.h"

#include <map>
#include <set>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/cast/unified_character.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

namespace vellumor::application::evolution {
namespace {

using Json = nlohmann::ordered_json;
using domain::evolution::EvolutionState;
using ports::EvolutionGateReport;
using ports::EvolutionGateViolation;

constexpr std::size_t kMaxPovLeaks = 5;

// An empty needle is refused, since a plain search would find it in every outline and raise false
// violations.
bool gate_contains(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && text::find_text(haystack, needle) != std::string::npos;
}

std::string gate_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::vector<std::string> gate_texts(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) out.push_back(gate_text(item));
  }
  return out;
}

// Markers are matched without their closing bracket, so a form with details such as "[TimeSkip:
// 三天后]" counts too.
bool has_bypass_marker(const std::string& text) {
  for (const char* marker : {"[TimeSkip", "[HardCut", "[POVSwitch", "[AmbiguousFate"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

EvolutionGateServiceImpl::EvolutionGateServiceImpl(
    persistence::SqliteEvolutionRepository* snapshots,
    domain::unified::CharacterRepository* characters)
    : snapshots_(snapshots), characters_(characters) {}

EvolutionGateReport EvolutionGateServiceImpl::check(const ports::EvolutionGateRequest& request,
                                                    const EvolutionState* given) {
  const std::string& outline = request.outline_content;
  EvolutionState loaded = EvolutionState::empty();
  // A given state wins and the repository is then not asked. Without a repository or an earlier
  // snapshot the state stays empty.
  if (!given && snapshots_) {
    if (auto previous = snapshots_->get_latest_active_before(request.novel_id, request.branch_id,
                                                             request.chapter_number)) {
      loaded = std::move(previous->ending_state);
    }
  }
  const EvolutionState& state = given ? *given : loaded;
  // A marker may stand in the tags or in the outline. It softens only the open-action check below;
  // the other checks ignore it.
  const bool bypass = has_bypass_marker(text::join(request.tags, " ") + " " + outline);

  // Labels by character id, in the state's order first.
  std::map<std::string, std::vector<std::string>> labels;
  if (state.characters.is_object()) {
    for (const auto& [id, record] : state.characters.items()) {
      // The id is itself a label, so an outline that uses the bare id is also caught.
      auto& own = labels[id];
      own.push_back(id);
      const std::string name =
          record.is_object() && record.contains("name") ? gate_text(record["name"]) : "";
      if (!name.empty()) own.push_back(name);
    }
  }
  if (characters_) {
    try {
      for (const auto& character : characters_->list_by_novel(request.novel_id)) {
        // Adds to the labels the state already gave, so an outline using either the state's name
        // or the repository's is matched. An id may appear twice, which does no harm because the
        // search stops at its first hit.
        auto& own = labels[character.id.str()];
        own.push_back(character.id.str());
        if (!character.name.empty()) own.push_back(character.name);
      }
    } catch (const std::exception&) {
      // The labels gathered so far still serve; the gate never fails for data.
    }
  }

  EvolutionGateReport report;
  if (state.characters.is_object()) {
    // Walks the state's characters only, as death is read from the state; the repository merely
    // adds names to look for.
    for (const auto& [id, record] : state.characters.items()) {
      if (!record.is_object() || !record.contains("status") ||
          gate_text(record["status"]) != "dead")
        continue;
      for (const auto& label : labels[id]) {
        if (!gate_contains(outline, label)) continue;
        report.violations.push_back({"blocking", "DEAD_CHARACTER_REAPPEARS",
                                     "角色 " + label + " 已死亡，但当前大纲仍让其以活跃人物出现。",
                                     "改为回忆/遗物/传闻，或由作者 override 明确复活规则。"});
        // One violation per dead character, even when both id and name occur in the outline.
        break;
      }
    }
  }
  const Json& scene = state.scene;
  for (const auto& action : gate_texts(scene.is_object() && scene.contains("unresolved_actions")
                                           ? scene["unresolved_actions"]
                                           : Json())) {
    // Added with or without a marker: a declared jump lowers the violation to "info", but the
    // action is still listed as one to continue.
    report.required_continuations.push_back("未完成动作：" + text::head(action, 160));
    report.violations.push_back(
        {bypass ? "info" : "blocking", "UNRESOLVED_ACTION",
         bypass ? "上一章存在未完成动作，当前大纲已声明艺术性跳跃豁免。"
                : "上一章存在未完成动作，当前大纲未声明 TimeSkip/HardCut 豁免。",
         "开篇承接该动作，或添加 [TimeSkip] / [HardCut]。"});
  }
  std::set<std::string> seen_events;
  for (const auto& event_id : gate_texts(state.completed_events)) {
    if (!seen_events.insert(event_id).second) continue;
    // Takes the part after the last colon: chapter:1:saved:8e28f0a4a284 gives 8e28f0a4a284. An
    // event without a colon is searched for whole.
    const std::size_t colon = event_id.rfind(':');
    const std::string token = colon == std::string::npos ? event_id : event_id.substr(colon + 1);
    // Needs at least seven characters, so that a short token does not match the outline by chance.
    if (text::code_point_length(token) > 6 && gate_contains(outline, token)) {
      report.violations.push_back({"blocking", "DUPLICATE_EVENT",
                                   "大纲疑似重复已完成事件 " + event_id + "。",
                                   "将其写成回忆/后果，避免当作新事件再次发生。"});
    }
  }
  if (request.pov_character_id) {
    const Json& facts = state.facts;
    std::set<std::string> known;
    // A character with no entry leaves the set empty, so every reader fact found in the outline
    // then counts as unknown to them.
    if (facts.is_object() && facts.contains("character_known") &&
        facts["character_known"].is_object() &&
        facts["character_known"].contains(*request.pov_character_id)) {
      for (auto& fact : gate_texts(facts["character_known"][*request.pov_character_id]))
        known.insert(fact);
    }
    std::set<std::string> seen_facts;
    std::size_t leaks = 0;
    for (const auto& fact :
         gate_texts(facts.is_object() && facts.contains("reader_known") ? facts["reader_known"]
                                                                        : Json())) {
      // Counts reported leaks, not facts examined, so facts that pass do not use up the limit.
      if (leaks >= kMaxPovLeaks) break;
      if (!seen_facts.insert(fact).second || known.count(fact) || !gate_contains(outline, fact))
        continue;
      report.violations.push_back(
          {"warning", "POV_LEAK",
           "当前 POV " + *request.pov_character_id + " 尚未知晓读者事实：" + fact,
           "让角色通过线索推断，或切换 POV / 添加 [POVSwitch]。"});
      ++leaks;
    }
  }
  // Only blocking violations fail the gate and feed the repair plan; "warning" and "info" stay in
  // the report without affecting the verdict.
  for (const auto& violation : report.violations) {
    if (violation.level != "blocking") continue;
    report.is_pass = false;
    if (!violation.suggestion.empty()) report.repair_plan.push_back(violation.suggestion);
  }
  return report;
}

}  // namespace vellumor::application::evolution
