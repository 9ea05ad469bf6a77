/*
 * Turns stored style metrics into short guidance lines and scene trigger words into retrieval
 * words. The summary picks its metrics map, reads two numbers from it and chooses a note for each
 * by threshold; a number that is missing or not positive drops its line. The expansion looks each
 * trigger up in a constant catalog and collects the results without repeats.
 */
#include "application/chapter_craft/services/style_summary.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/json/json_numbers.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

double style_metric(const Json& metrics, const char* key) {
  const auto found = metrics.find(key);
  // Null and boolean values count as missing, and so does a value that cannot be read as a number;
  // the resulting 0 makes the caller leave the line out.
  if (found == metrics.end() || found->is_null() || found->is_boolean()) return 0;
  return json_numbers::real_number(*found).value_or(0);
}

// printf rounds an exact tie to the even neighbour, as the stored formats
// show it (14.5 gives "14").
std::string style_fixed(double value, int places) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
  return buffer;
}

struct TriggerEntry {
  std::string_view trigger;
  std::vector<std::string_view> expansion;
};

// Lookup is by exact trigger and goes one level deep: 战斗 yields 修炼 as a word, but the entry of 修炼
// is not expanded in turn.
const TriggerEntry kTriggerCatalog[] = {
    {"战斗", {"修炼", "功法", "战技", "招式", "武器", "气劲", "灵力", "阵法", "战斗技能"}},
    {"打斗", {"功法", "战技", "招式", "武器", "战斗技能"}},
    {"决斗", {"功法", "招式", "武器", "规则", "赌注", "战斗技能"}},
    {"战争", {"兵器", "军队", "国力", "将领", "战略", "粮草", "阵法"}},
    {"combat", {"skill", "weapon", "formation", "technique", "cultivation"}},
    {"修炼", {"丹药", "功法", "境界", "灵根", "灵石", "突破", "修炼资源"}},
    {"突破", {"境界", "感悟", "机缘", "瓶颈", "天材地宝"}},
    {"境界", {"修为", "战力", "气息", "功法层次"}},
    {"魔法", {"元素", "咒语", "法阵", "魔力", "魔法材料", "魔法系统"}},
    {"法术", {"咒语", "法阵", "魔力", "施法材料"}},
    {"magic", {"mana", "spell", "ritual", "element", "magic system"}},
    {"宫殿", {"宫廷", "皇城", "礼仪", "等级制度"}},
    {"江湖", {"义气", "帮派", "门派", "武林规矩"}},
    {"秘境", {"宝物", "结界", "传送阵", "守护者", "机关陷阱"}},
    {"战场", {"伤亡", "军阵", "战术", "阵法"}},
    {"爱情", {"关系", "誓言", "感情线", "定情信物"}},
    {"背叛", {"信任", "动机", "后果", "誓言"}},
    {"复仇", {"仇恨", "代价", "动机", "目标"}},
    {"政治", {"利益", "势力", "博弈", "联盟"}},
    {"阴谋", {"棋子", "计划", "证据", "幕后黑手"}},
    {"科技", {"技术", "数据", "系统", "能量", "装备"}},
    {"异能", {"克制关系", "能力描述", "能量消耗", "限制条件"}},
};

// Keeps the order of first occurrence, which a set would lose. 爱情 and 背叛 both list 誓言, so together
// they give seven words, not eight.
void add_trigger_word(std::vector<std::string>& words, std::string_view word) {
  if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
}

}  // namespace

std::string build_style_summary(const Json* fingerprint) {
  if (fingerprint == nullptr || !fingerprint->is_object() || fingerprint->empty()) return "";
  const auto nested = fingerprint->find("metrics");
  // An empty "metrics" map, or one that is not an object, falls back to the top level of the
  // fingerprint.
  const Json& metrics = nested != fingerprint->end() && nested->is_object() && !nested->empty()
                            ? *nested
                            : *fingerprint;
  const double density = style_metric(metrics, "adjective_density");
  const double sentence_length = style_metric(metrics, "avg_sentence_length");
  std::vector<std::string> lines;
  if (density > 0) {
    const double percent = 100 * density;
    // The note follows the unrounded value, so a density of 0.0299 prints as 3.0% but still gets
    // the note for less than 3.
    const char* note = percent < 3.0   ? "（保持简洁，少用修饰）"
                       : percent < 6.0 ? "（适度修饰，平衡叙事）"
                                       : "（丰富描写，注重细节）";
    lines.push_back("- 形容词密度：" + style_fixed(percent, 1) + "%" + note);
  }
  if (sentence_length > 0) {
    // The limits are tested before rounding here too: 14.8 shows as 15 and keeps the
    // short-sentence note.
    const char* note = sentence_length < 15   ? "（保持短句，节奏明快）"
                       : sentence_length < 25 ? "（长短结合，节奏适中）"
                                              : "（偏好长句，舒缓叙事）";
    lines.push_back("- 平均句长：" + style_fixed(sentence_length, 0) + "字" + note);
  }
  std::string summary;
  for (const auto& line : lines) summary += (summary.empty() ? "" : "\n") + line;
  return summary;
}

std::vector<std::string> expand_triggers(const std::vector<std::string>& triggers) {
  std::vector<std::string> words;
  for (const auto& trigger : triggers) {
    const auto entry =
        std::find_if(std::begin(kTriggerCatalog), std::end(kTriggerCatalog),
                     [&](const TriggerEntry& row) { return row.trigger == trigger; });
    if (entry == std::end(kTriggerCatalog)) {
      // An unknown trigger is kept as its own retrieval word, so the search does not lose it.
      add_trigger_word(words, trigger);
      continue;
    }
    for (std::string_view word : entry->expansion) add_trigger_word(words, word);
  }
  return words;
}

}  // namespace vellumor::application::chapter_craft
