/*
 * Checks a four-layer context budget, the corrective directive issued in mid-generation, and the
 * advice given on a text's ending. The compressor holds state, so its tests fill layers, trigger
 * compression and then read back flags and totals in that order. The other two are reached through
 * shared const instances and work from their arguments: the refresh from scan results, the finale
 * from plain text and an optional outline.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/dynamic_state_compressor.h"
#include "application/chapter_craft/rules/finale_enhancer.h"
#include "application/chapter_craft/rules/mid_generation_refresh.h"
#include "common/text/code_points.h"

namespace vellumor::application::chapter_craft::rules {
namespace {

// The lengths under test count characters, not bytes; the default piece is one character of three
// UTF-8 bytes.
std::string quota_chars(int count, const char* piece = "字") {
  std::string text;
  for (int index = 0; index < count; ++index) text += piece;
  return text;
}

StreamScanResult refresh_hit(const char* name, const char* category,
                             const char* severity = "warning") {
  StreamScanResult result;
  result.matched = true;
  result.pattern_name = name;
  result.category = category;
  result.severity = severity;
  return result;
}

TEST(DynamicStateCompressorTest, CutsTheOuterLayersOnlyAsFarAsTheBudgetNeeds) {
  DynamicStateCompressor compressor;
  compressor.set_content(0, quota_chars(2000));
  compressor.set_content(1, quota_chars(1500));
  compressor.set_content(2, quota_chars(3000));
  compressor.set_content(3, quota_chars(2000));
  // 2000 + 1500 + 3000 + 2000 is exactly the 8500 budget, which still fits.
  EXPECT_FALSE(compressor.compress_if_needed());
  EXPECT_EQ(compressor.get_total_chars(), 8500);

  compressor.set_content(3, quota_chars(2001));
  EXPECT_TRUE(compressor.compress_if_needed());
  // One character over the budget triggers the cut. Layer 3 goes down to 1400 characters plus a
  // mark of 9, line feed included. 6500 + 1409 = 7909 is within budget again, so layer 2 stays
  // whole.
  EXPECT_EQ(compressor.layer(3).current_chars(), 1409);
  EXPECT_EQ(compressor.layer(3).content, quota_chars(1400) + "\n...(已压缩)");
  EXPECT_TRUE(compressor.layer(3).compressed);
  EXPECT_FALSE(compressor.layer(2).compressed);
  EXPECT_EQ(compressor.get_total_chars(), 7909);

  const auto stats = compressor.get_stats();
  EXPECT_EQ(stats["total_chars"], 7909);
  // 7909 / 8500 is about 0.9305; the exact comparison relies on rounding to two decimals.
  EXPECT_EQ(stats["utilization"], 0.93);
  EXPECT_EQ(stats["layers"]["T3"]["utilization"], 0.7);
  EXPECT_EQ(stats["layers"]["T3"]["compressed"], true);
  EXPECT_EQ(stats["layers"]["T0"]["compressible"], false);
  // Setting content again clears the flag; a tier outside 0..3 is ignored.
  compressor.set_content(3, "短");
  compressor.set_content(4, quota_chars(9000));
  compressor.set_content(-1, quota_chars(9000));
  EXPECT_FALSE(compressor.layer(3).compressed);
  // 2000 + 1500 + 3000 + 1: neither 9000-character call has added anything.
  EXPECT_EQ(compressor.get_total_chars(), 6501);
}

TEST(DynamicStateCompressorTest, AnOversizedCoreLayerIsNeverCut) {
  DynamicStateCompressor compressor;
  compressor.set_content(0, quota_chars(9000));
  // The result tells whether something was cut, not whether the text fits: 9000 is over budget,
  // yet nothing may be shortened.
  EXPECT_FALSE(compressor.compress_if_needed());
  EXPECT_EQ(compressor.layer(0).current_chars(), 9000);
  // A layer at or below its target stays as it is even while over budget.
  compressor.set_content(2, quota_chars(2000));
  // Layer 2 is cut to 2100 characters when it is longer, as the next test shows, so 2000 leaves
  // nothing to trim.
  EXPECT_FALSE(compressor.compress_if_needed());
  EXPECT_FALSE(compressor.layer(2).compressed);
}

TEST(DynamicStateCompressorTest, FinalContextHeadsEachLayer) {
  DynamicStateCompressor compressor;
  compressor.set_content(0, quota_chars(6000, "协"));
  compressor.set_content(2, quota_chars(2600, "前"));
  // 6000 + 2600 exceeds 8500, and the build compresses by itself without a prior
  // compress_if_needed. Layer 3 is empty, so the cut falls on layer 2. Empty layers get no
  // heading.
  EXPECT_EQ(compressor.build_final_context(), "━━━ Anti-AI 行为协议 + 核心约束（不可压缩）━━━\n" +
                                                  quota_chars(6000, "协") +
                                                  "\n\n━━━ Bible 摘要 + 前情提要（已压缩） ━━━\n" +
                                                  quota_chars(2100, "前") + "\n...(已压缩)");
  compressor.set_content(2, "前情");
  compressor.set_content(3, "大纲");
  EXPECT_EQ(compressor.build_final_context(),
            "━━━ Anti-AI 行为协议 + 核心约束（不可压缩）━━━\n" + quota_chars(6000, "协") +
                "\n\n━━━ Bible 摘要 + 前情提要 ━━━\n前情\n\n━━━ 大纲 + 节拍表 ━━━\n大纲");
}

TEST(MidGenerationRefreshTest, IssueKindAndWhetherARefreshIsDue) {
  const MidGenerationRefresh& refresh = get_mid_generation_refresh();
  struct Case {
    const char* name;
    std::vector<StreamScanResult> results;
    const char* kind;
    bool due;
  };
  // The kind is the category with the highest count, the first met winning a tie, as 比喻 does at
  // two against two. A refresh is due on one critical hit or on three hits in one named category.
  // In the last case an info hit is the third, so that count ignores severity, whereas
  // StreamACScanner::should_interrupt leaves infos out.
  const Case kCases[] = {
      {"none", {}, "通用刷新", false},
      {"two and two warnings",
       {refresh_hit("a", "比喻"), refresh_hit("b", "比喻"), refresh_hit("c", "声线"),
        refresh_hit("d", "声线")},
       "比喻过多",
       false},
      {"a third in one category",
       {refresh_hit("a", "比喻"), refresh_hit("b", "比喻"), refresh_hit("c", "声线"),
        refresh_hit("d", "声线"), refresh_hit("e", "声线")},
       "声线标签过多",
       true},
      {"one critical",
       {refresh_hit("a", "比喻"), refresh_hit("b", "俗套", "critical")},
       "比喻过多",
       true},
      {"empty categories count as 其他, never toward a refresh",
       {refresh_hit("a", ""), refresh_hit("b", ""), refresh_hit("c", ""), refresh_hit("d", "情绪")},
       "通用刷新",
       false},
      {"emotion",
       {refresh_hit("a", "情绪"), refresh_hit("b", "情绪"), refresh_hit("c", "情绪", "info")},
       "情绪标签过多",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refresh.detect_issue_category(c.results), c.kind);
    EXPECT_EQ(refresh.should_refresh(c.results), c.due);
  }
}

TEST(MidGenerationRefreshTest, CriticalTieGoesToTheFirstCategoryAndNamesBothPatterns) {
  const std::vector<StreamScanResult> results = {refresh_hit("指尖泛白", "微表情", "critical"),
                                                 refresh_hit("死死", "严禁词", "critical")};
  // Each category has one hit, so 微表情 wins by coming first, while the pattern list still draws on
  // both.
  EXPECT_EQ(
      get_mid_generation_refresh().build_refresh_directive(results),
      "检测到微表情偏移\n修正指令：\n- 立即停止使用微表情（嘴角上扬/眼里闪过/指尖泛白等）\n"
      "- 改用完整姿态变化或让对白本身传递情绪\n- 下一段必须有感官锚点（温度/光线/声音/气味之一）\n"
      "- 检查角色状态锁是否仍然有效\n\n具体被禁止的模式：指尖泛白、死死");
  // At most five distinct names, in the order met.
  std::vector<StreamScanResult> many;
  // The repeated 一 is dropped before the limit applies, so 五 is still the fifth name.
  for (const char* name : {"一", "二", "一", "三", "四", "五", "六"})
    many.push_back(refresh_hit(name, "俗套", "critical"));
  const std::string directive = get_mid_generation_refresh().build_refresh_directive(many);
  EXPECT_NE(directive.find("\n\n具体被禁止的模式：一、二、三、四、五"), std::string::npos);
  EXPECT_EQ(directive.find("六"), std::string::npos);
  EXPECT_EQ(directive.rfind("检测到AI味偏移", 0), 0u);
}

TEST(FinaleEnhancerTest, StockEndingsGetAdvice) {
  const FinaleEnhancer& enhancer = get_finale_enhancer();
  EXPECT_EQ(enhancer.enhance_finale("他推开门，雨还在下。"), "尾段AI味检测通过，无需净化。");
  // Two patterns hit and give two issue lines, but the three corrections are listed regardless.
  // The second argument adds the closing outline line.
  EXPECT_EQ(
      enhancer.enhance_finale("一切才刚刚开始——", "林羽离城"),
      "━━━ 尾段AI味净化建议 ━━━\n\n检测到以下问题：\n- 总结性金句：改为动作/画面收束\n"
      "- 破折号悬念：改为具体的未完成动作\n\n修正方向：\n"
      "1. 总结性金句 → 改为动作/画面收束（一个人转身走了、灯灭了、手机屏幕暗下去）\n"
      "2. 情绪标签结尾 → 改为感官细节（雨声更大了、咖啡凉了、远处传来关门声）\n"
      "3. 破折号悬念 → 改为具体的未完成动作（手停在门把手上、话说到一半、视线落在某处不动了）\n\n"
      "大纲预期结尾走向：林羽离城");
  struct Case {
    const char* text;
    const char* issue_line;
  };
  const Case kCases[] = {
      {"有些东西永远改变了。", "- 总结性金句：改为具体的变化表现"},
      {"那天晚上改变了他们所有人的命运。", "- 命运总结：改为角色的具体行为"},
      {"他知道自己再也回不去了。", "- 回不去金句：改为角色此刻的动作"},
      {"他感到一种难以言说的情绪。", "- 情绪标签结尾：改为感官细节"},
      {"某种说不清的东西涌上来。", "- 模糊感受结尾：改为具体的身体反应"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The heading before the line and the blank line after it make the match fail if a second
    // issue is reported.
    EXPECT_NE(enhancer.enhance_finale(c.text).find(std::string("检测到以下问题：\n") +
                                                   c.issue_line + "\n\n"),
              std::string::npos);
  }
  // The dot does not cross a line feed.
  EXPECT_EQ(enhancer.enhance_finale("那天晚上改变了\n命运。"), "尾段AI味检测通过，无需净化。");
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::rules
