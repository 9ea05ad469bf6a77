/*
 * Checks causal edges and narrative debts: the limits on their fields, their labels, and the trip
 * through to_dict and from_dict. Changes such as resolve and abandon are called on const objects
 * and hand back a new value, so the tests compare the result with an untouched original.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/causality/causal_edge.h"
#include "domain/causality/narrative_debt.h"
#include "domain/invalid_argument_text.h"

namespace vellumor::domain {
namespace {

TEST(CausalEdgeTest, ChecksStrengthAndLabels) {
  EXPECT_EQ(error_of([] { CausalEdge("e", "n", "", -1); }),
            "因果线的起始章节不能为负数，请修改后重试");
  EXPECT_EQ(error_of([] { CausalEdge("e", "n", "", 1, CausalType::kCauses, "", {}, 1.2); }),
            "因果强度须在 0 到 1 之间，请修改后重试");
  EXPECT_EQ(error_of([] { CausalEdge("e", "n", "", 1, CausalType::kCauses, "", {}, 0.5, -0.1); }),
            "因果置信度须在 0 到 1 之间，请修改后重试");
  EXPECT_EQ(error_of([] {
              // Absent keys fall back to defaults that pass, so the one complaint is a resolved
              // edge without its chapter.
              CausalEdge::from_dict({{"is_resolved", true}});
            }),
            "已解决的因果线须注明解决章节，请填写后重试");
  // The limit belongs to the high side: 0.7 counts as strong, 0.69 does not.
  EXPECT_TRUE(CausalEdge("e", "n", "", 1, CausalType::kCauses, "", {}, 0.7).is_high_strength());
  EXPECT_FALSE(CausalEdge("e", "n", "", 1, CausalType::kCauses, "", {}, 0.69).is_high_strength());
  EXPECT_EQ(CausalEdge("e", "n", "", 1, CausalType::kPrevents).display_label(), "→阻止→");
  EXPECT_THROW(CausalEdge::from_dict({{"causal_type", "hints"}}), std::invalid_argument);

  const CausalEdge edge("e", "n", "宗门被灭", 3, CausalType::kMotivates, "仇恨", {}, 0.9, 0.8, "",
                        {"林远"});
  EXPECT_EQ(CausalEdge::from_dict(edge.to_dict()), edge);
  EXPECT_EQ(edge.resolve(9).resolved_chapter, 9);
}

TEST(NarrativeDebtTest, ChecksAbandonAndLabels) {
  // Default construction is refused, because the default planting chapter lies below 1.
  EXPECT_EQ(error_of([] { NarrativeDebt(); }),
            "叙事债务的埋下章节须从第 1 章起，请填写不小于 1 的章节号");
  EXPECT_EQ(error_of([] { NarrativeDebt("d", "n", DebtType::kStoryline, "", 5, {}, 9); }),
            "叙事债务的重要程度只能是 1 到 4，请重新选择");
  // Planted in chapter 5 and repaid in chapter 4, which is out of order.
  EXPECT_EQ(error_of([] { NarrativeDebt("d", "n", DebtType::kStoryline, "", 5, {}, 2, false, 4); }),
            "叙事债务的偿还章节不能早于埋下章节，请改为埋下章节或之后的章节");
  const NarrativeDebt debt("d", "n", DebtType::kCausalChain, "旧账", 5, 10, 3);
  const NarrativeDebt abandoned = debt.abandon();
  // The value -1 marks a debt as abandoned. It is lower than the planting chapter 5, so the order
  // check has to let it through, also when the record is read back below.
  EXPECT_EQ(abandoned.resolved_chapter, -1);
  EXPECT_TRUE(abandoned.is_abandoned());
  EXPECT_FALSE(abandoned.is_resolved());
  EXPECT_EQ(abandoned.importance, 1);
  // Age counts from the planting chapter: 12 - 5 = 7.
  EXPECT_EQ(debt.age_at(12), 7);
  EXPECT_EQ(debt.debt_type_label(), "因果链");
  const char* labels[] = {"次要", "一般", "重要", "关键"};
  // Importance starts at 1 and the array at 0, hence the shift by one.
  for (int importance = 1; importance <= 4; ++importance) {
    EXPECT_EQ(
        NarrativeDebt("d", "n", DebtType::kStoryline, "", 1, {}, importance).importance_label(),
        labels[importance - 1]);
  }
  EXPECT_EQ(NarrativeDebt::from_dict(abandoned.to_dict()), abandoned);
  // Resolving clears the overdue mark set just before it.
  EXPECT_FALSE(debt.mark_overdue().resolve(11).is_overdue);
}

}  // namespace
}  // namespace vellumor::domain
