/*
 * Turns a story state into Chinese prompt lines, one rule per line, joined by line feeds. The
 * sections follow a fixed order: scene, characters, items, known facts, debts, finished events.
 * Because the final cut drops lines from the end, that order is also their priority, and moving a
 * section changes what survives. The helpers turn missing or oddly typed JSON into empty text, an
 * empty list or a fallback, so a sparse state gives fewer or vaguer lines.
 */
#include "application/evolution/context_presenter.h"

#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::evolution {
namespace {

using Json = nlohmann::ordered_json;

// Missing and null both give empty text, and a value that is no string comes back as its JSON
// text, so the number 3 reads "3". The contains test must precede the lookup: indexing a const
// JSON object with an absent key is undefined.
std::string presenter_text(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
  const Json& value = map[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// An empty string counts as missing here, so a record whose status is "" also gets the fallback.
std::string presenter_text_or(const Json& map, const char* key, const char* fallback) {
  std::string value = presenter_text(map, key);
  return value.empty() ? fallback : value;
}

std::vector<std::string> presenter_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value)
    out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

bool has_ideograph(std::string_view value) {
  for (char32_t code_point : text::to_u32(value)) {
    if (text::is_cjk_ideograph(code_point)) return true;
  }
  return false;
}

// The state keys its records by id: a key that is already a Chinese name stands for itself, a
// record's own name comes next, and a bare id (such as novel-x-char-3) is never shown, in the
// prompt or to the author.
std::string record_name(const std::string& id, const Json& record, const char* unnamed) {
  if (has_ideograph(id)) return id;
  const std::string name = presenter_text(record, "name");
  return name.empty() ? unnamed : name;
}

std::string character_name(const domain::evolution::EvolutionState& state, const std::string& id) {
  const bool known = state.characters.is_object() && state.characters.contains(id);
  // An id the state does not hold passes a null record, which ends in the unnamed label unless the
  // id itself is Chinese.
  return record_name(id, known ? state.characters[id] : Json(), "未命名角色");
}

const char* status_label(const std::string& status) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"alive", "在世"},         {"dead", "已死亡"},           {"missing", "失踪"},
      {"ambiguous", "生死未明"}, {"severely_injured", "重伤"}, {"open", "未了结"},
      {"closed", "已了结"},      {"unknown", "未知"},
  };
  for (const auto& [key, label] : kLabels) {
    if (status == key) return label;
  }
  return nullptr;
}

// A status outside the label table is shown as stored, not dropped.
std::string status_text(const Json& record, const char* fallback) {
  const std::string status = presenter_text_or(record, "status", fallback);
  const char* label = status_label(status);
  return label ? label : status;
}

std::vector<std::string> presenter_first(std::vector<std::string> items, std::size_t count) {
  if (items.size() > count) items.resize(count);
  return items;
}

}  // namespace

std::string ContextPresenterImpl::present(const domain::evolution::EvolutionState& state,
                                          int max_lines) {
  std::vector<std::string> lines{"【叙事状态锁】以下为跨章连续性硬约束，优先级高于普通召回。"};
  const Json& scene = state.scene;
  const std::string time_anchor = presenter_text(scene, "time_anchor");
  const std::string location = presenter_text(scene, "location");
  // One known half is enough for the line; the other is then printed as not set.
  if (!time_anchor.empty() || !location.empty()) {
    lines.push_back("- 当前时空：" + (time_anchor.empty() ? std::string("未标定") : time_anchor) +
                    "；主要场景：" + (location.empty() ? std::string("未标定") : location) + "。");
  }
  if (scene.is_object() && scene.contains("unresolved_actions")) {
    for (const auto& action : presenter_list(scene["unresolved_actions"])) {
      lines.push_back("- 动作承接：本章开篇必须处理「" + text::head(action, 120) + "」。");
    }
  }
  const std::string residue = presenter_text(scene, "emotional_residue");
  if (!residue.empty()) lines.push_back("- 情绪余波：" + text::head(residue, 160));

  if (state.characters.is_object()) {
    std::size_t seen = 0;
    for (const auto& [id, record] : state.characters.items()) {
      // The counter rises with each record, so the first twelve characters in the state's order
      // are shown and the thirteenth ends the loop.
      if (seen++ >= 12) break;
      const std::string status = presenter_text_or(record, "status", "alive");
      const std::string where = presenter_text_or(record, "location", "未知地点");
      const std::string name = character_name(state, id);
      // The branch is chosen on the raw status, not its Chinese label. A record without a status
      // counts as alive, and any other value, known or not, falls to the plain status line.
      if (status == "dead") {
        lines.push_back("- 硬法则：角色 " + name + " 已死亡，严禁以活人身份行动或说话。");
      } else if (status == "missing" || status == "ambiguous") {
        lines.push_back("- 悬置状态：角色 " + name + " 当前" + status_text(record, "alive") +
                        "，保留不确定性，避免提前坐实。");
      } else {
        lines.push_back("- 角色状态：" + name + " 位于 " + where + "，状态 " +
                        status_text(record, "alive") + "。");
      }
      // Runs for every status, so what a dead or missing character holds is still listed.
      const auto inventory = presenter_list(
          record.is_object() && record.contains("inventory") ? record["inventory"] : Json());
      if (!inventory.empty()) {
        lines.push_back("- 持有物：" + name + " 持有 " +
                        text::join(presenter_first(inventory, 6), ", ") + "。");
      }
    }
  }
  if (state.items.is_object()) {
    std::size_t seen = 0;
    for (const auto& [id, record] : state.items.items()) {
      if (seen++ >= 8) break;
      const std::string owner = presenter_text(record, "owner_id");
      lines.push_back("- 关键物品：" + record_name(id, record, "未命名物品") + " 归属 " +
                      (owner.empty() ? std::string("无主") : character_name(state, owner)) +
                      "，位置 " + presenter_text_or(record, "location", "未知地点") + "，状态 " +
                      status_text(record, "unknown") + "。");
    }
  }
  const Json& facts = state.facts;
  if (facts.is_object() && facts.contains("reader_known")) {
    for (const auto& fact : presenter_first(presenter_list(facts["reader_known"]), 8)) {
      lines.push_back("- 读者已知事实：" + fact);
    }
  }
  if (facts.is_object() && facts.contains("character_known") &&
      facts["character_known"].is_object()) {
    std::size_t seen = 0;
    for (const auto& [id, known] : facts["character_known"].items()) {
      const auto list = presenter_list(known);
      // Skipped before the counter rises, so a character with nothing known does not use up one of
      // the eight places.
      if (list.empty()) continue;
      if (seen++ >= 8) break;
      lines.push_back("- POV 边界：" + character_name(state, id) + " 已知 " +
                      text::join(presenter_first(list, 5), ", ") +
                      "；未列出的隐藏事实不得直接泄露。");
    }
  }
  if (state.debts.is_object()) {
    std::size_t seen = 0;
    for (const auto& [id, record] : state.debts.items()) {
      if (seen++ >= 8) break;
      auto progress = presenter_list(
          record.is_object() && record.contains("progress") ? record["progress"] : Json());
      // Keeps the last two entries: of five, the first three are erased. The size test is needed
      // because end() - 2 would point before the start of a shorter list.
      if (progress.size() > 2) progress.erase(progress.begin(), progress.end() - 2);
      lines.push_back("- 叙事债务：" + record_name(id, record, "未命名伏笔") + " 状态 " +
                      status_text(record, "open") + "，最近推进：" +
                      (progress.empty() ? std::string("暂无") : text::join(progress, "; ")) + "。");
    }
  }
  // An event kept only by its key (such as chapter:1:saved:8e28f0a4a284) says nothing a writer can
  // avoid repeating: only events told in words are listed.
  std::vector<std::string> events;
  for (auto& event : presenter_list(state.completed_events)) {
    if (has_ideograph(event)) events.push_back(std::move(event));
  }
  // Keeps the last eight, where the other sections keep their first entries. The filter has run
  // before this, so events held only by key take none of the places.
  if (events.size() > 8) events.erase(events.begin(), events.end() - 8);
  for (const auto& event : events) {
    lines.push_back("- 禁止重复事件：" + event + " 已完成，除非明确回忆，不要当作新事件重写。");
  }
  // A negative limit means no limit, and it must be ruled out before the cast to an unsigned type.
  // The heading counts as a line: with a limit of 28, 40 lines lose their last 12, finished events
  // first. A limit of 0 gives empty text.
  if (max_lines >= 0 && lines.size() > static_cast<std::size_t>(max_lines)) lines.resize(max_lines);
  return text::join(lines, "\n");
}

}  // namespace vellumor::application::evolution
