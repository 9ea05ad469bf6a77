/*
 * Gives code that scans for cliches a fixed set of expressions, so its results do not hang on
 * whichever table is installed elsewhere. The rows are built once and handed out through a pattern
 * source, and a scope object installs that source when it is constructed and clears it when it is
 * destroyed. A scan that should see these rows has to run while such an object is alive.
 */
#pragma once

#include <memory>
#include <vector>

#include "application/engine/rules/cliche_pattern_source.h"

// A 51-row phrase table in the cliche table's row form (expression, name,
// severity, category, hint) for the scanner tests and benchmarks; the real
// table is installed by the anti-AI audit.
namespace vellumor::application::engine::rules::fixture {

// The expressions are regular expressions with optional parts, choices and bounded gaps: 嘴角(微微)?上扬
// covers both 嘴角上扬 and 嘴角微微上扬. Rows may overlap. 众人倒吸一口凉气 fits both the 倒吸凉气 row and the 众人倒吸 row,
// so a new or wider expression can change what existing sample texts match.
inline const std::vector<ClichePatternRow>& cliche_fixture_rows() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold it.
  static const std::vector<ClichePatternRow> kRows = {
      // 微表情
      {"指尖泛白", "指尖泛白", "critical", "微表情", "用行为传递紧张感"},
      {"嘴角(微微)?上扬", "嘴角上扬", "critical", "微表情", "换成整个人的姿态"},
      {"眼中闪过一丝", "眼中闪过", "critical", "微表情", "删掉，让对白说话"},
      {"眸光(一|微)?(闪|暗|沉)", "眸光变化", "warning", "微表情", "写他做了什么"},
      {"眉头(微微)?(一皱|皱起|紧锁)", "皱眉", "warning", "微表情", "写手上的动作"},
      {"瞳孔(骤然|猛地|微微)?(一缩|收缩|骤缩)", "瞳孔收缩", "critical", "微表情", "写身体往后退"},
      {"喉结(上下)?滚动", "喉结滚动", "critical", "微表情", "写吞咽之后说的话"},
      {"目光(微动|一凝)", "目光微动", "warning", "微表情", "写视线落在哪里"},
      {"唇角勾起", "唇角勾起", "critical", "微表情", "删掉"},
      {"眼底(划过|掠过)", "眼底掠过", "warning", "微表情", "删掉"},
      // 比喻
      {"仿佛.{1,12}一般", "仿佛一般", "warning", "比喻", "换成感官细节"},
      {"宛如", "宛如", "critical", "比喻", "换成具体的距离或温度"},
      {"犹如", "犹如", "critical", "比喻", "换成具体的材质"},
      {"如同.{1,10}般", "如同般", "warning", "比喻", "换成光线角度"},
      {"像是被.{1,8}击中", "被击中", "critical", "比喻", "写身体的真实反应"},
      {"好似", "好似", "warning", "比喻", "删掉比喻"},
      {"像一把.{1,6}刀", "刀子比喻", "warning", "比喻", "写话本身"},
      {"如潮水般", "潮水比喻", "critical", "比喻", "写具体的人数和声音"},
      {"心湖", "心湖", "critical", "比喻", "删掉"},
      {"像一头.{0,4}(野兽|猛兽)", "野兽比喻", "warning", "比喻", "写他的动作"},
      // 俗套
      {"熊熊(烈火|燃烧)", "熊熊系列", "critical", "俗套", "写火的声音和热度"},
      {"倒吸一口(凉|冷)气", "倒吸凉气", "critical", "俗套", "写旁人的具体动作"},
      {"空气(仿佛)?凝固", "空气凝固", "critical", "俗套", "写谁先动了"},
      {"时间(仿佛)?静止", "时间静止", "critical", "俗套", "写一个具体的声音"},
      {"嘴角溢出(一丝)?鲜血", "嘴角溢血", "critical", "俗套", "写伤在哪里"},
      {"一股.{0,4}(气息|威压)扑面而来", "扑面而来", "warning", "俗套", "写对方做了什么"},
      {"全场(一片)?哗然", "全场哗然", "critical", "俗套", "写两三个人的不同反应"},
      {"众人(纷纷)?倒吸", "众人倒吸", "warning", "俗套", "写具体的人"},
      {"不由得", "不由得", "warning", "俗套", "删掉"},
      {"心中暗道", "心中暗道", "warning", "俗套", "改成动作"},
      {"此子(断不可留|不可留)", "此子不可留", "critical", "俗套", "换一句角色自己的话"},
      {"恐怖如斯", "恐怖如斯", "critical", "俗套", "写看到了什么"},
      {"眼神中充满了", "眼神充满", "warning", "俗套", "写他做了什么"},
      {"一时间竟", "一时间竟", "warning", "俗套", "删掉"},
      {"死一般的寂静", "死寂", "critical", "俗套", "写一个小声音"},
      // 声线
      {"低沉地说", "低沉地说", "critical", "声线", "让对白自己表现语气"},
      {"语气(冰冷|森冷)", "语气冰冷", "critical", "声线", "用断句表现"},
      {"声音(沙哑|低哑)得", "声音沙哑", "warning", "声线", "写他停了多久"},
      {"带着.{1,4}的口吻", "口吻标签", "critical", "声线", "删掉"},
      {"冷冷地(说|道)", "冷冷地说", "critical", "声线", "只留对白"},
      {"淡淡地(说|道)", "淡淡地说", "critical", "声线", "只留对白"},
      {"沉声道", "沉声道", "warning", "声线", "用“说”"},
      {"轻笑(一声|道)", "轻笑", "warning", "声线", "删掉"},
      // 情绪
      {"(他|她)感到(非常|十分|无比)?(愤怒|悲伤|开心|恐惧)", "直接情绪", "critical", "情绪", "写动作"},
      {"心中(涌起|升起)一股", "心中涌起", "critical", "情绪", "写身体感觉"},
      {"难以言喻的", "难以言喻", "warning", "情绪", "说清楚是什么"},
      // 生理
      {"心脏漏跳了?一拍", "心脏漏跳", "critical", "生理", "写手上的动作"},
      {"呼吸一(窒|滞)", "呼吸一窒", "critical", "生理", "写他停下的动作"},
      // 句式
      {"不是.{1,10}而是", "不是而是", "warning", "句式", "直接说"},
      {"——", "破折号", "warning", "句式", "用句号"},
      // 严禁词
      {"死死", "死死", "critical", "严禁词", "删掉"},
  };
  return kRows;
}

class FixtureClicheSource : public ClichePatternSource {
 public:
  // The interface returns by value, so each call copies the whole table.
  std::vector<ClichePatternRow> rows() const override { return cliche_fixture_rows(); }
};

// Installs the fixture table for the life of the object, then removes it.
class ScopedFixtureTable {
 public:
  ScopedFixtureTable() { install_cliche_pattern_source(std::make_shared<FixtureClicheSource>()); }
  // Clears the source instead of putting back an earlier one. Two of these objects must not
  // overlap, or the end of the first leaves the other without its table.
  ~ScopedFixtureTable() { install_cliche_pattern_source(nullptr); }
  // A copy would run the destructor as well and remove the table while the original is still in
  // use.
  ScopedFixtureTable(const ScopedFixtureTable&) = delete;
  ScopedFixtureTable& operator=(const ScopedFixtureTable&) = delete;
};

}  // namespace vellumor::application::engine::rules::fixture
