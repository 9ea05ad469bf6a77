// The chapter conductor: word targets per phase, the immunity lock of
// high-energy beats with their debt, the final-beat signal and thresholds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/chapter_craft/services/chapter_conductor.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft {
namespace {

// Targets after the first come from sharing the words left over the beats left: 1800 / 3 = 600,
// then 1150 / 2 = 575. Before the fourth beat 1950 of 2500 are used, a ratio of 0.78 that is past
// the 0.75 converge threshold, and its target of 531 lies below the 550 still in the pool.
TEST(ChapterConductorTest, WorkedExampleConvergesAndSignalsLandOnTheLastBeat) {
  ChapterConductor conductor(2500, 4);
  std::vector<int> targets;
  for (int actual : {700, 650, 600}) {
    targets.push_back(conductor.allocate_beat(625, "sensory"));
    conductor.report_actual(actual);
  }
  // Beat indexes start at 0, so 3 of 4 is the last beat. Being last puts the signal in the land
  // phase although 0.78 is under the 0.92 land threshold; the record of the same beat still says
  // converge.
  const ConductorSignal last = conductor.get_signal(3);
  targets.push_back(conductor.allocate_beat(625, "sensory"));
  EXPECT_EQ(targets, (std::vector<int>{625, 600, 575, 531}));
  EXPECT_EQ(last.phase, ConductorPhase::kLand);
  EXPECT_TRUE(last.is_final_beat);
  EXPECT_EQ(last.max_words_hint, 550);
  EXPECT_EQ(last.remaining_budget, 550);
  EXPECT_EQ(last.hard_cap, 0);
  EXPECT_EQ(last.chapter_ending_hint.rfind("这是本章最后一个节拍！章节必须在此结束：", 0), 0u);
  EXPECT_EQ(last.beat_instruction.rfind("【着陆阶段】本章即将结束，必须立即收住！", 0), 0u);
  EXPECT_EQ(conductor.records().back().phase, ConductorPhase::kConverge);  // 1950 of 2500 used
  EXPECT_EQ(
      conductor.get_urgency_hint(),
      "【收束提示】：本章字数池已消耗较多，当前节拍请适度控制篇幅，场景转换加快，对话简洁有力。");
  const auto status = conductor.get_status();
  EXPECT_EQ(status["budget_used_ratio"], 0.78);
  EXPECT_EQ(status["phase"], "converge");
  EXPECT_EQ(status["beats_completed"], 4);
  // Deviation is measured against the targets handed out, not the planned 625: 75 + 50 + 25 = 150.
  EXPECT_EQ(status["total_deviation"], 150);
  EXPECT_EQ(status["on_track"], true);
}

TEST(ChapterConductorTest, ImmuneBeatLocksTheNextInUnfurlAndItsDebtIsSharedByCompressibleBeats) {
  ChapterConductor conductor(8000, 8);
  for (int beat = 0; beat < 3; ++beat) {
    conductor.allocate_beat(2000, "sensory");
    conductor.report_actual(2000);  // 6000 of 8000: converge
  }
  EXPECT_EQ(conductor.phase(), ConductorPhase::kConverge);
  // An equal share would be 2000 / 5 = 400, yet the action beat keeps its full plan of 800 even in
  // the converge phase.
  EXPECT_EQ(conductor.allocate_beat(800, "action"), 800);
  EXPECT_TRUE(conductor.records().back().is_immune);
  conductor.report_actual(1100);  // 4 of 8 reported, 300 over an immune target
  // The ratio alone, 7100 / 8000 = 0.8875, would mean converge; the immune beat just reported
  // holds the phase at unfurl.
  EXPECT_EQ(conductor.phase(), ConductorPhase::kUnfurl);
  // Unfurl: 900 left over 4 beats gives 225; the plan of 400 drops by 300 // 2.
  conductor.allocate_beat(400, "sensory");
  EXPECT_EQ(conductor.records().back().original_target, 250);
  conductor.report_actual(0);
  // The debt is not paid down: every later compressible beat shares it again.
  conductor.allocate_beat(300, "dialogue");
  // The plan of 300 falls by 100 although the beat before has already taken a cut for the same
  // debt.
  EXPECT_EQ(conductor.records().back().original_target, 200);
  conductor.report_actual(0);
  // A hook beat takes no share of the debt, so both the target and the recorded plan stay at 400.
  EXPECT_EQ(conductor.allocate_beat(400, "hook"), 400);
  EXPECT_EQ(conductor.records().back().original_target, 400);
}

TEST(ChapterConductorTest, SpentOrEmptyBudgets) {
  ChapterConductor spent(1000, 3);
  spent.allocate_beat(600, "sensory");
  spent.report_actual(1200);
  // An overspent pool still grants 200 words instead of passing on the negative remainder.
  EXPECT_EQ(spent.allocate_beat(600, "sensory"), 200);
  EXPECT_EQ(spent.get_urgency_hint(),
            "【着陆指令】：本章即将结束！剩余预算仅 -200 "
            "字。必须立即收束场景，用一个完整的句子结束本节拍，绝不开启新场景！");
  EXPECT_EQ(spent.get_signal(1).max_words_hint, -100);  // floor division of -200 over 2 beats

  ChapterConductor empty(0);
  EXPECT_EQ(empty.phase(), ConductorPhase::kLand);
  // A budget of 0 counts as fully used, so no ratio is divided by zero.
  EXPECT_EQ(empty.get_signal(0).budget_used_ratio, 1.0);
  EXPECT_EQ(empty.get_status()["budget_used_ratio"], 1.0);
  EXPECT_EQ(empty.report_actual(100), 0);  // nothing allocated: nothing changes
  EXPECT_EQ(empty.used(), 0);
  EXPECT_EQ(empty.get_urgency_hint(), std::nullopt);

  // Without a beat count the signal still gives four beats remaining, and beat 0 is not taken for
  // the last one.
  const ChapterConductor unknown(2500);
  EXPECT_EQ(unknown.get_signal(0).beats_remaining, 4);
  EXPECT_FALSE(unknown.get_signal(0).is_final_beat);

  ChapterConductor landing(1000, 4);
  // 950 of 1000 is past the land threshold with 50 words left, and the hook beat still gets its
  // 500.
  landing.set_used(950);
  EXPECT_EQ(landing.allocate_beat(500, "hook"), 500);
}

TEST(ChapterConductorTest, ThresholdsOutsideTheirOrderFallBackWithAWarning) {
  struct Case {
    std::optional<double> converge;
    std::optional<double> land;
    double kept_converge;
    double kept_land;
    bool warned;
  };
  // A missing value stands for its default, so 0.95 alone clashes with the default land of 0.92.
  // Land may be 1.0, but converge may not be 0. A bad pair is replaced as a whole: in the third
  // row the 0.5 is given up too.
  const Case cases[] = {
      {0.95, std::nullopt, 0.75, 0.92, true},
      {0.6, 1.0, 0.6, 1.0, false},
      {0.0, 0.5, 0.75, 0.92, true},
      {0.5, 0.4, 0.75, 0.92, true},
  };
  for (const auto& test_case : cases) {
    // The capture must exist before the conductor, because the warning is written during
    // construction.
    LogCapture log;
    const ChapterConductor conductor(2500, 4, test_case.converge, test_case.land);
    EXPECT_EQ(conductor.converge_threshold(), test_case.kept_converge);
    EXPECT_EQ(conductor.land_threshold(), test_case.kept_land);
    EXPECT_EQ(log.contains("[章节指挥] 相位阈值无效（"), test_case.warned) << log.dump();
  }
  LogCapture log;
  const WordCountTracker tracker(2500, 4, 0.95);
  EXPECT_TRUE(log.contains("[章节指挥] 相位阈值无效（0.9500, 0.9200），回退内置 0.75 / 0.92"))
      << log.dump();
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
