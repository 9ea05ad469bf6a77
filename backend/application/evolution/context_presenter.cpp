#include "application/evolution/context_presenter.h"

#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::evolution {
namespace {

using Json = nlohmann::ordered_json;

std::string presenter_text(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
  const Json& value = map[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string presenter_text_or(const Json& map, const char* key, const char* fallback) {
  std::string value = presenter_text(map, key);
  return value.empty() ? fallback : value;
}

std::vector<std::string> presenter_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

std::vector<std::string> presenter_first(std::vector<std::string> items, std::size_t count) {
  if (items.size() > count) items.resize(count);
  return items;
}

}  // namespace

std::string ContextPresenterImpl::present(const domain::evolution::EvolutionState& state, int max_lines) {
  std::vector<std::string> lines{"【叙事状态锁】以下为跨章连续性硬约束，优先级高于普通召回。"};
  const Json& scene = state.scene;
  const std::string time_anchor = presenter_text(scene, "time_anchor");
  const std::string location = presenter_text(scene, "location");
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
      if (seen++ >= 12) break;
      const std::string status = presenter_text_or(record, "status", "alive");
      const std::string where = presenter_text_or(record, "location", "未知地点");
      if (status == "dead") {
        lines.push_back("- 硬法则：角色 " + id + " 已死亡，严禁以活人身份行动或说话。");
      } else if (status == "missing" || status == "ambiguous") {
        lines.push_back("- 悬置状态：角色 " + id + " 当前为 " + status + "，保留不确定性，避免提前坐实。");
      } else {
        lines.push_back("- 角色状态：" + id + " 位于 " + where + "，状态 " + status + "。");
      }
      const auto inventory = presenter_list(record.is_object() && record.contains("inventory") ? record["inventory"]
                                                                                                : Json());
      if (!inventory.empty()) {
        lines.push_back("- 持有物：" + id + " 持有 " + text::join(presenter_first(inventory, 6), ", ") + "。");
      }
    }
  }
  if (state.items.is_object()) {
    std::size_t seen = 0;
    for (const auto& [id, record] : state.items.items()) {
      if (seen++ >= 8) break;
      lines.push_back("- 关键物品：" + id + " 归属 " + presenter_text_or(record, "owner_id", "无主") + "，位置 " +
                      presenter_text_or(record, "location", "未知地点") + "，状态 " +
                      presenter_text_or(record, "status", "unknown") + "。");
    }
  }
  const Json& facts = state.facts;
  if (facts.is_object() && facts.contains("reader_known")) {
    for (const auto& fact : presenter_first(presenter_list(facts["reader_known"]), 8)) {
      lines.push_back("- 读者已知事实：" + fact);
    }
  }
  if (facts.is_object() && facts.contains("character_known") && facts["character_known"].is_object()) {
    std::size_t seen = 0;
    for (const auto& [id, known] : facts["character_known"].items()) {
      const auto list = presenter_list(known);
      if (list.empty()) continue;
      if (seen++ >= 8) break;
      lines.push_back("- POV 边界：" + id + " 已知 " + text::join(presenter_first(list, 5), ", ") +
                      "；未列出的隐藏事实不得直接泄露。");
    }
  }
  if (state.debts.is_object()) {
    std::size_t seen = 0;
    for (const auto& [id, record] : state.debts.items()) {
      if (seen++ >= 8) break;
      auto progress = presenter_list(record.is_object() && record.contains("progress") ? record["progress"] : Json());
      if (progress.size() > 2) progress.erase(progress.begin(), progress.end() - 2);
      lines.push_back("- 叙事债务：" + id + " 状态 " + presenter_text_or(record, "status", "open") +
                      "，最近推进：" + (progress.empty() ? std::string("暂无") : text::join(progress, "; ")) + "。");
    }
  }
  auto events = presenter_list(state.completed_events);
  if (events.size() > 8) events.erase(events.begin(), events.end() - 8);
  for (const auto& event : events) {
    lines.push_back("- 禁止重复事件：" + event + " 已完成，除非明确回忆，不要当作新事件重写。");
  }
  if (max_lines >= 0 && lines.size() > static_cast<std::size_t>(max_lines)) lines.resize(max_lines);
  return text::join(lines, "\n");
}

}  // namespace vellumor::application::evolution
