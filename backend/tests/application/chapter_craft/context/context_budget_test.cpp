// The token estimate, the tier shares, the cuts and the final text of a
// context allocation, on hand-made slots.

#include "application/chapter_craft/services/context/context_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "application/chapter_craft/services/context/context_budget_allocator.h"
#include "common/text/code_points.h"

namespace {

using namespace vellumor::application::chapter_craft;

std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// A small language for allocations: slots are added in table order.
class AllocationBuilder {
 public:
  explicit AllocationBuilder(int budget) { allocation_.total_budget = budget; }
  // Tokens come from the estimator under test, so the sizes in the tests follow from the text: 1.5
  // Chinese characters make one token. The fixed max_tokens of 500 is below many of the slots on
  // purpose of no cut: see the test of a slot above its maximum.
  AllocationBuilder& add(const std::string& key, PriorityTier tier, int priority,
                         const std::string& content) {
    ContextSlot slot;
    slot.name = key;
    slot.tier = tier;
    slot.priority = priority;
    slot.content = content;
    slot.tokens = estimate_tokens(content);
    slot.max_tokens = 500;
    // Slots stay in the order they were added, which later decides ties of equal priority and the
    // order in which T0 is cut.
    allocation_.slots.emplace_back(key, slot);
    return *this;
  }
  // The reference points into the builder. Tests that chain calls on a temporary builder must
  // store the result by value, as they do with auto, or it would dangle after the statement.
  BudgetAllocation& get() { return allocation_; }

 private:
  BudgetAllocation allocation_;
};

constexpr auto kT0 = PriorityTier::kT0Critical;
TEST(ContextBudgetTest, TokenEstimateCountsCodePointsAsTheDecoderReadsThem) {
  // The estimate reads common sequences itself; at the edges of the Chinese
  // block and on broken text it must count as the decoder does.
  const auto by_decoder = [](std::string_view text) {
    // Empty text has no ratio to compute; going on would divide 0 by 0.
    if (text.empty()) return 0;
    std::size_t offset = 0;
    double chinese = 0;
    double all = 0;
    while (offset < text.size()) {
      const char32_t code_point = vellumor::text::decode_next(text, offset);
      all += 1;
      if (code_point >= 0x4E00 && code_point <= 0x9FFF) chinese += 1;
    }
    // Both rates are weighted by the share of their own characters, and adding 0.5 before the
    // floor rounds halves up.
    const double ratio = chinese / all;
    return static_cast<int>(
        std::floor((chinese / 1.5) * ratio + ((all - chinese) / 4.0) * (1 - ratio) + 0.5));
  };
  // The 字 mixed into most rows makes a wrong classification visible. With 40 characters of U+4DFF
  // and 9 of 字 the result is 6 * 9/49 + 10 * 40/49 = 9.27, so 9; taken as Chinese, the 49
  // characters would give 33.
  const std::string kTexts[] = {
      repeat("一", 30) + repeat("鿿", 30),              // both ends of the block
      repeat("\xE4\xB7\xBF", 40) + repeat("字", 9),      // U+4DFF, just below it
      repeat("\xEA\x80\x80", 40) + repeat("字", 9),      // U+A000, just above it
      repeat("字", 20) + "\xE5\xAD" + repeat("字", 20),  // cut short
      repeat("\x80", 12) + repeat("字", 12),             // stray continuations
      repeat("\xED\xA0\x80", 10) + repeat("\xE0\x80\x80", 10) +
          repeat("字", 10),  // surrogate, overlong
      repeat("é", 40) + repeat("😀", 40) + repeat("字", 40),
      "字\xE5",
  };
  for (const auto& text : kTexts) EXPECT_EQ(estimate_tokens(text), by_decoder(text));
}

constexpr auto kT1 = PriorityTier::kT1Compressible;
constexpr auto kT2 = PriorityTier::kT2Dynamic;
constexpr auto kT3 = PriorityTier::kT3Sacrificial;

TEST(ContextBudgetTest, TokenEstimateWeighsChineseAndOtherCharacters) {
  struct Row {
    std::string text;
    int tokens;
  };
  // The mixed row is (150 / 1.5) * 0.5 + (150 / 4) * 0.5 = 68.75, rounded to 69. A single "a" is
  // 0.25 and rounds to 0, which is how later tests get a slot that has text but costs nothing.
  const Row kRows[] = {
      {"", 0},
      {repeat("字", 300), 200},
      {repeat("a", 400), 100},
      {repeat("字", 150) + repeat("a", 150), 69},
      {"a", 0},
  };
  for (const auto& row : kRows) {
    // Twelve bytes are four whole Chinese characters, so the label is not cut inside one.
    SCOPED_TRACE(row.text.substr(0, 12));
    EXPECT_EQ(estimate_tokens(row.text), row.tokens);
  }
}

TEST(ContextBudgetTest, TierSharesFollowTheDefaultBudget) {
  // An empty T0 leaves the whole budget: T1 13125; T2 its share of the rest
  // when T1 uses all of its own.
  auto empty_t0 = AllocationBuilder(35000)
                      .add("t1", kT1, 70, repeat("字", 30000))
                      .add("t2", kT2, 50, repeat("字", 30000))
                      .get();
  // Both slots hold 20000 tokens, more than either share. T1 gets 0.375 of 35000, which is 13125;
  // T2 gets 0.7 of the 21875 left, 15312.5 cut down to 15312.
  allocate_outer_tiers(empty_t0, 0);
  EXPECT_EQ(empty_t0.t1_allocated, 13125);
  EXPECT_EQ(empty_t0.t2_allocated, 15312);

  auto capped = AllocationBuilder(35000)
                    .add("t1", kT1, 70, repeat("字", 30000))
                    .add("t2", kT2, 50, repeat("字", 30000))
                    .get();
  // No T0 slot is present, so its use is set by hand. The shares now apply to 21000: 7875 for T1,
  // then 0.7 of 13125, 9187.5 cut down to 9187.
  capped.t0_reserved = 14000;
  allocate_outer_tiers(capped, 14000);
  EXPECT_EQ(capped.t1_allocated, 7875);
  EXPECT_EQ(capped.t2_allocated, 9187);
  EXPECT_EQ(capped.used_tokens, 14000 + 7875 + 9187);
  EXPECT_EQ(capped.remaining_tokens, 35000 - capped.used_tokens);
}

TEST(ContextBudgetTest, TierCompressesOneSlotThenDropsTheNext) {
  // 2000 tokens against 1200 left: the first 1800 characters and "...".
  auto allocation = AllocationBuilder(0)
                        .add("kept", kT1, 78, repeat("字", 300))  // 200 tokens
                        .add("big", kT1, 70, repeat("字", 3000))  // 2000 tokens
                        .add("late", kT1, 60, repeat("字", 30))
                        .add("zero", kT1, 50, "a")
                        .get();
  // The tier budget is the argument, so the builder's total of 0 plays no part. By falling
  // priority, "kept" takes 200 and "big" is cut to the 1200 left, at 1.5 characters a token. That
  // leaves 0 for the 20 tokens of "late".
  EXPECT_EQ(allocate_tier(allocation, kT1, 1400), 1400);
  const ContextSlot* big = allocation.slot("big");
  EXPECT_EQ(big->tokens, 1200);
  EXPECT_EQ(big->content, repeat("字", 1800) + "...");
  EXPECT_EQ(allocation.slot("late")->content, "");
  EXPECT_EQ(allocation.slot("zero")->content, "a");  // 0 tokens always fit
  // Slots that pass unchanged leave no entry in the log.
  EXPECT_EQ(allocation.compression_log,
            (std::vector<std::string>{"压缩 big: 2000 → 1200 tokens", "舍弃 late（预算不足）"}));
}

TEST(ContextBudgetTest, SlotAboveItsMaxTokensStaysWholeWhenItFits) {
  auto allocation =
      AllocationBuilder(0).add("wide", kT1, 70, repeat("字", 1500)).get();  // 1000 > 500
  // Going over max_tokens does not cause a cut by itself; a slot is shortened when the tier budget
  // runs out.
  EXPECT_EQ(allocate_tier(allocation, kT1, 5000), 1000);
  EXPECT_EQ(allocation.slot("wide")->content, repeat("字", 1500));
  EXPECT_TRUE(allocation.compression_log.empty());
}

TEST(ContextBudgetTest, T0IsCutAtTheCapInTableOrder) {
  auto allocation = AllocationBuilder(35000)
                        .add("first", kT0, 130, repeat("字", 15000))  // 10000
                        .add("second", kT0, 125, repeat("字", 6000))  // 4000, ends exactly at 14000
                        .add("third", kT0, 120, repeat("字", 1500))   // 1000, over
                        .add("fourth", kT0, 110, "a")
                        .get();
  // Reaching the cap exactly is allowed, so "second" stays whole. After that even "fourth" is
  // emptied although it costs 0 tokens, unlike in allocate_tier, where such a slot still fits.
  EXPECT_EQ(cut_t0_to_cap(allocation, 14000), 14000);
  EXPECT_EQ(allocation.slot("second")->tokens, 4000);
  EXPECT_EQ(allocation.slot("third")->content, "");
  EXPECT_EQ(allocation.slot("fourth")->content, "");

  auto crossing = AllocationBuilder(35000)
                      .add("first", kT0, 130, repeat("字", 15000))  // 10000
                      .add("second", kT0, 125, repeat("字", 7500))  // 5000, crosses
                      .get();
  // 4000 tokens are left for a slot of 5000, so it keeps 4000 * 1.5 = 6000 characters plus the
  // dots, which are not counted in its tokens.
  EXPECT_EQ(cut_t0_to_cap(crossing, 14000), 14000);
  EXPECT_EQ(crossing.slot("second")->tokens, 4000);
  EXPECT_EQ(crossing.slot("second")->content, repeat("字", 6000) + "...");
}

TEST(ContextBudgetTest, BudgetZeroKeepsOnlyZeroTokenSlots) {
  auto allocation = AllocationBuilder(0)
                        .add("t1", kT1, 70, repeat("字", 30))
                        .add("tiny", kT1, 60, "a")
                        .add("t3", kT3, 40, repeat("字", 30))
                        .get();
  allocate_outer_tiers(allocation, 0);
  EXPECT_EQ(allocation.used_tokens, 0);
  // Dropped slots leave no heading behind, and slot names are printed in capitals.
  EXPECT_EQ(allocation.get_final_context(), "\n=== TINY ===\na");
}

// Overdue items are read before any cut: the order to resolve them
// survives the pending slot being dropped.
TEST(ContextBudgetTest, ForcedResolutionOutlivesADroppedPendingSlot) {
  // The overdue mark picks the lines. The first yields the text after its colon, the second is
  // still in progress and is passed over, and the third has no colon, so the whole line is kept
  // without its trailing spaces.
  const std::string pending =
      "- [已过期] 第3章: 铜镜的来历\n- [进行中] 第5章: 信的下落\n已过期 无冒号的一条  ";
  auto allocation = AllocationBuilder(0).add("pending_foreshadowings", kT1, 70, pending).get();
  allocation.expired_foreshadows = overdue_foreshadow_items(pending);
  EXPECT_EQ(allocation.expired_foreshadows,
            (std::vector<std::string>{"铜镜的来历", "已过期 无冒号的一条"}));
  // A zero budget empties the pending slot, so the closing order below can come just from the list
  // saved before this call.
  allocate_outer_tiers(allocation, 0);
  EXPECT_EQ(allocation.slot("pending_foreshadowings")->content, "");
  EXPECT_EQ(allocation.get_final_context(),
            "\n=== 强制剧情收束令 ===\n"
            "以下伏笔已超出预期揭晓章节，必须在本章或本节拍的行文中，通过回忆、对话、意外发展或直接"
            "揭露等方式去解答或明显推进悬念：\n"
            "- 铜镜的来历\n- 已过期 无冒号的一条\n"
            "【如果你无视此指令，长篇小说的情节网将陷入崩溃】");
}

TEST(ContextBudgetTest, FinalTextOrdersTiersByPriorityWithTiesInTableOrder) {
  // The slots are added out of order on purpose: "vector_recall" goes in first and comes out last.
  // The two slots of priority 72 keep the order they were added in, and "blank" disappears despite
  // its 90 because it holds nothing but whitespace.
  auto allocation = AllocationBuilder(35000)
                        .add("vector_recall", kT3, 40, "召回")
                        .add("revealed_clues", kT1, 72, "线索")
                        .add("lifecycle", kT0, 130, "沙漏")
                        .add("storyline_context", kT1, 72, "故事线")
                        .add("blank", kT1, 90, "  \n")
                        .add("Anti-AI x", kT1, 69, "协议")
                        .get();
  EXPECT_EQ(allocation.get_final_context(),
            "\n=== LIFECYCLE ===\n沙漏\n"
            "\n=== REVEALED_CLUES ===\n线索\n"
            "\n=== STORYLINE_CONTEXT ===\n故事线\n"
            "\n=== ANTI-AI X ===\n协议\n"
            "\n=== VECTOR_RECALL ===\n召回");
  EXPECT_EQ(BudgetAllocation().get_final_context(), "");
}

}  // namespace
