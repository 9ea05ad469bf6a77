#include "application/analysis/state_application.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "application/analysis/analysis_fixture.h"
#include "application/analysis/state_updater.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"

namespace vellumor::application {
namespace {

// Counts the paid extractions; fails the first `failures` of them.
class CountingExtractor final : public ports::StateExtractor {
 public:
  domain::ChapterState extract_chapter_state(const std::string&) override {
    ++calls;
    if (calls <= failures)
      throw ports::StateExtractionError("章节状态 LLM 输出未通过契约校验: 示例");
    domain::ChapterState state;
    state.new_characters = {{{"name", "沈青"}, {"description", "渡口的船娘"}}};
    state.foreshadowing_planted = {{{"description", "井底传来的钟声"}, {"importance", "high"}}};
    state.timeline_events = {
        {{"event", "夜探渡口"}, {"timestamp", "三更"}, {"timestamp_type", "vague"}}};
    return state;
  }
  int calls = 0;
  int failures = 0;
};

class ChapterStateApplicationTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    add_novel("n2");
    bibles_ = std::make_unique<persistence::SqliteBibleRepository>(*db_);
    foreshadowing_ = std::make_unique<persistence::SqliteForeshadowingRepository>(*db_);
    timeline_ = std::make_unique<persistence::SqliteTimelineRepository>(*db_);
    for (const char* novel : {"n1", "n2"}) {
      bibles_->save(domain::bible::Bible(std::string("bible-") + novel, domain::NovelId(novel)));
    }
    updater_ = std::make_unique<StateUpdaterImpl>(StateUpdaterStores{
        bibles_.get(), foreshadowing_.get(), timeline_.get(), nullptr, nullptr, nullptr, {}});
  }
  void TearDown() override {
    ASSERT_TRUE(idle());
    AnalysisTest::TearDown();
  }
  std::size_t characters(const char* novel) {
    return bibles_->get_by_novel_id(domain::NovelId(novel))->characters().size();
  }
  std::size_t hooks(const char* novel) {
    const auto registry = foreshadowing_->get_by_novel_id(domain::NovelId(novel));
    return registry ? registry->foreshadowing_count() : 0;
  }

  CountingExtractor extractor_;
  std::unique_ptr<persistence::SqliteBibleRepository> bibles_;
  std::unique_ptr<persistence::SqliteForeshadowingRepository> foreshadowing_;
  std::unique_ptr<persistence::SqliteTimelineRepository> timeline_;
  std::unique_ptr<StateUpdaterImpl> updater_;
};

// The writer's digest and the audit's digest of one stored text: one paid
// extraction, one character, one hook. The same text in another book is that
// book's own; an edited text is a new text.
TEST_F(ChapterStateApplicationTest, OneTextIsAppliedOncePerBook) {
  ChapterStateApplication states(extractor_, *updater_, *db_);
  const std::string text = "沈青撑船靠岸，井底传来一声钟响。";
  EXPECT_EQ(states.apply_once("n1", 3, text)["applied"], true);
  const auto again = states.apply_once("n1", 3, text);
  EXPECT_EQ(again["applied"], false);
  EXPECT_EQ(again["reason"], "already_applied");
  // A renumbered chapter still holds the same text.
  EXPECT_EQ(states.apply_once("n1", 2, text)["applied"], false);
  EXPECT_EQ(extractor_.calls, 1);
  EXPECT_EQ(characters("n1"), 1u);
  EXPECT_EQ(hooks("n1"), 1u);
  EXPECT_EQ(timeline_->get_by_novel_id(domain::NovelId("n1"))->events.size(), 1u);

  EXPECT_EQ(states.apply_once("n2", 3, text)["applied"], true);
  EXPECT_EQ(characters("n2"), 1u);
  EXPECT_EQ(states.apply_once("n1", 3, text + "她没有回头。")["applied"], true);
  EXPECT_EQ(extractor_.calls, 3);
  EXPECT_EQ(characters("n1"), 1u) << "a character met again is not a second card";
  EXPECT_EQ(hooks("n1"), 1u) << "a hook planted already is listed once";

  EXPECT_EQ(states.apply_once("n1", 4, "  \n")["reason"], "empty");
  EXPECT_EQ(extractor_.calls, 3);
}

// A refused answer stores nothing and leaves the text unapplied, so the next
// digest of that text asks again and applies it then.
TEST_F(ChapterStateApplicationTest, AFailedExtractionLeavesTheTextForTheNextDigest) {
  extractor_.failures = 1;
  ChapterStateApplication states(extractor_, *updater_, *db_);
  const std::string text = "沈青撑船靠岸。";
  EXPECT_THROW(states.apply_once("n1", 1, text), ports::StateExtractionError);
  EXPECT_FALSE(states.was_applied("n1", text));
  EXPECT_EQ(characters("n1"), 0u);
  EXPECT_EQ(states.apply_once("n1", 1, text)["applied"], true);
  EXPECT_TRUE(states.was_applied("n1", text));
  EXPECT_EQ(extractor_.calls, 2);
  EXPECT_EQ(characters("n1"), 1u);
}

// Two digests of one text at once (the author's save and a rebuilt audit):
// one of them applies it.
TEST_F(ChapterStateApplicationTest, TwoDigestsAtOnceApplyTheTextOnce) {
  const std::string text = "沈青撑船靠岸，井底传来一声钟响。";
  std::vector<std::thread> digests;
  std::vector<int> applied(2, 0);
  for (int i = 0; i < 2; ++i) {
    digests.emplace_back([&, i] {
      ChapterStateApplication states(extractor_, *updater_, *db_);
      applied[i] = states.apply_once("n1", 5, text)["applied"].get<bool>() ? 1 : 0;
    });
  }
  for (auto& digest : digests) digest.join();
  EXPECT_EQ(applied[0] + applied[1], 1);
  EXPECT_EQ(extractor_.calls, 1);
  EXPECT_EQ(characters("n1"), 1u);
}

}  // namespace
}  // namespace vellumor::application
