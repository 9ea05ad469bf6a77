/*
 * Chooses a corrective instruction from scan results. The results are tallied by category, the
 * largest group selects a template key, and the template text is extended with the names of
 * critical patterns. Whether a refresh is due is a separate question with its own count, and
 * building a directive does not ask it, so the caller has to check first. Nothing is remembered
 * between calls.
 */
#include "application/chapter_craft/rules/mid_generation_refresh.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

// The keys must equal the strings that detect_issue_category returns. A kind without an entry
// silently gets the general template, so renaming a key on one side only would lose its specific
// advice. The general entry itself must stay, since at() throws without it.
const std::string& refresh_template(const std::string& kind) {
  static const std::map<std::string, std::string> kTemplates = {
      {"微表情过多",
       "检测到微表情偏移\n修正指令：\n- 立即停止使用微表情（嘴角上扬/眼里闪过/指尖泛白等）\n"
       "- 改用完整姿态变化或让对白本身传递情绪\n- 下一段必须有感官锚点（温度/光线/声音/气味之一）\n"
       "- 检查角色状态锁是否仍然有效"},
      {"比喻过多",
       "检测到比喻偏移\n修正指令：\n- 立即停止使用比喻（仿佛/宛如/犹如/好似等）\n"
       "- 改用此刻的体温、光线角度、衣料触感等感官细节\n- 下一段必须有具体的环境锚点\n"
       "- 让读者自己感受，不要替读者感受"},
      {"声线标签过多",
       "检测到声线标签偏移\n修正指令：\n- 立即停止使用声线标签（低沉地说/语气冰冷/带着XX口吻等）\n"
       "- 改用对白本身的标点和断句表现语气\n- 下一段对白要有信息增量\n- "
       "让读者从对白内容推断说话者的情绪"},
      {"情绪标签过多",
       "检测到情绪标签偏移\n修正指令：\n- "
       "立即停止使用直接情绪标签（他感到愤怒/她悲伤地/他开心地）\n"
       "- 改用动作暗示情绪（攥紧/松开/端起杯子又放下等）\n- 下一段要有环境对情绪的映射\n"
       "- 情绪通过感官和动作传递，不通过名词"},
      {"通用刷新",
       "检测到AI味偏移\n修正指令：\n- 立即停止使用检测到的AI味模式\n- "
       "改用感官细节+动作+对白的方式表达\n"
       "- 下一段必须有感官锚点\n- 不要重新写已经写过的内容，从最后一个有效段落之后继续"},
  };
  const auto found = kTemplates.find(kind);
  return found != kTemplates.end() ? found->second : kTemplates.at("通用刷新");
}

bool refresh_has_critical(const std::vector<StreamScanResult>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const StreamScanResult& result) { return result.severity == "critical"; });
}

}  // namespace

std::string MidGenerationRefresh::detect_issue_category(
    const std::vector<StreamScanResult>& results) const {
  // Also guards the lookup below, where the maximum of an empty list could not be dereferenced.
  if (results.empty()) return "通用刷新";
  // Categories in the order first counted, so a tie goes to the earlier one.
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& result : results) {
    // Results without a category are pooled and can win: two of them against one 比喻 lead to the
    // general template.
    const std::string category = result.category.empty() ? "其他" : result.category;
    auto found = std::find_if(counts.begin(), counts.end(),
                              [&](const auto& entry) { return entry.first == category; });
    if (found == counts.end()) {
      counts.emplace_back(category, 1);
    } else {
      ++found->second;
    }
  }
  // max_element returns the first of equal maxima, so with 比喻 2 and 声线 2, and 比喻 seen first, 比喻
  // wins.
  const auto top = std::max_element(
      counts.begin(), counts.end(),
      [](const auto& left, const auto& right) { return left.second < right.second; });
  if (top->first == "微表情") return "微表情过多";
  if (top->first == "声线") return "声线标签过多";
  if (top->first == "比喻") return "比喻过多";
  if (top->first == "情绪") return "情绪标签过多";
  return "通用刷新";
}

bool MidGenerationRefresh::should_refresh(const std::vector<StreamScanResult>& results) const {
  if (refresh_has_critical(results)) return true;
  std::map<std::string, int> counts;
  for (const auto& result : results) {
    // The empty check comes first, so uncategorised results are never counted. For 比喻, 声线, 比喻, 比喻
    // the fourth result brings 比喻 to 3 and ends the loop.
    if (!result.category.empty() && ++counts[result.category] >= 3) return true;
  }
  return false;
}

std::string MidGenerationRefresh::build_refresh_directive(
    const std::vector<StreamScanResult>& results) const {
  std::string directive = refresh_template(detect_issue_category(results));
  std::vector<std::string> critical_names;
  for (const auto& result : results) {
    if (result.severity != "critical") continue;
    if (std::find(critical_names.begin(), critical_names.end(), result.pattern_name) !=
        critical_names.end())
      continue;
    // Tested after the duplicate check: repeated names neither use up a place nor stop the loop,
    // but a sixth distinct name does.
    if (critical_names.size() == 5) break;
    critical_names.push_back(result.pattern_name);
  }
  if (!critical_names.empty())
    directive += "\n\n具体被禁止的模式：" + text::join(critical_names, "、");
  return directive;
}

const MidGenerationRefresh& get_mid_generation_refresh() {
  static const MidGenerationRefresh refresh;
  return refresh;
}

}  // namespace vellumor::application::chapter_craft::rules
