/*
 * Checks the chapter review from stored book data to a scored result. Tests save chapters, cast,
 * timeline and foreshadowing through SQLite repositories, then run the service with an
 * OpenAI-style provider pointed at a local fake server. The service makes a model call for each
 * kind of check that has material, then one more for suggestions if issues were found. Scripted
 * answers therefore have to be listed in the order of those calls, and the recorded requests show
 * which checks ran and what they were told.
 */
#include "application/audit/chapter_review_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/ai/model_failure.h"
#include "application/analysis/analysis_fixture.h"
#include "domain/cast/cast_graph.h"
#include "domain/chapter/chapter.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/timeline/timeline_registry.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/repositories/sqlite_cast_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"

namespace vellumor::application::audit {
namespace {

using nlohmann::json;
using ports::ConsistencyIssue;

ConsistencyIssue issue_of(const char* severity) {
  return {"character", severity, "d", "Chapter 1", std::nullopt};
}

TEST(ConsistencyScoreTest, IssuesCostBySeverityDownToZero) {
  struct Row {
    const char* name;
    std::vector<const char*> severities;
    double score;
  };
  // A critical issue costs 15, as the 85.0 in the alias test also shows; in the mixed row the two
  // warnings and three suggestions take another 16, leaving 69. Seven criticals would cost 105, so
  // the score stops at zero.
  const Row kRows[] = {
      {"no issue", {}, 100.0},
      {"1 critical, 2 warnings, 3 suggestions",
       {"critical", "warning", "warning", "suggestion", "suggestion", "suggestion"},
       69.0},
      {"seven critical floor at zero", std::vector<const char*>(7, "critical"), 0.0},
      {"other severities cost nothing", {"high", "info"}, 100.0},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<ConsistencyIssue> issues;
    for (const char* severity : row.severities) issues.push_back(issue_of(severity));
    EXPECT_DOUBLE_EQ(consistency_score(issues), row.score);
  }
}

// The review over the real stores of a book and a model over the wire.
class ChapterReviewServiceTest : public AnalysisTest {
 protected:
  // The repositories are built on *db_, so the base set-up has to run first; this is also why they
  // are held by pointer and created here.
  void SetUp() override {
    AnalysisTest::SetUp();
    chapters_ = std::make_unique<persistence::SqliteChapterRepository>(*db_);
    cast_ = std::make_unique<persistence::SqliteCastRepository>(*db_);
    timeline_ = std::make_unique<persistence::SqliteTimelineRepository>(*db_);
    storylines_ = std::make_unique<persistence::SqliteStorylineRepository>(*db_);
    foreshadowing_ = std::make_unique<persistence::SqliteForeshadowingRepository>(*db_);
  }

  void add_chapter(int number, const std::string& content) {
    chapters_->save(domain::Chapter("ch" + std::to_string(number), domain::NovelId("n1"), number,
                                    "第" + std::to_string(number) + "章", content));
  }
  // Both characters have an alias, so a test can check that one is found through it while the
  // other, not mentioned in the chapter, stays out of the prompt.
  void add_cast() {
    domain::cast::CastGraph graph("cast_n1", domain::NovelId("n1"));
    graph.add_character(
        domain::cast::Character(domain::CharacterId("c1"), "林舟", {"阿舟"}, "主角", "沉稳"));
    graph.add_character(
        domain::cast::Character(domain::CharacterId("c2"), "沈雁", {"雁娘"}, "配角"));
    cast_->save(graph);
  }
  void add_timeline(std::vector<domain::TimelineEvent> events) {
    timeline_->save(domain::TimelineRegistry("tl-n1", domain::NovelId("n1"), std::move(events)));
  }

  // Runs one review with `answers` as the model's replies, one per expected call and in call
  // order. A new service is built on each run, while the stores and the server's request log last
  // for the whole test.
  ports::ChapterReviewResult review(int number, std::vector<std::string> answers) {
    std::vector<llm::test::Reply> replies;
    for (const auto& answer : answers)
      replies.push_back(llm::test::Reply::json(llm::test::wire::chat_answer(answer)));
    // With no answers the route is not set up, which suits tests where the review must stop before
    // reaching the model.
    if (!replies.empty()) server_.on("POST", "/v1/chat/completions", std::move(replies));
    llm::Settings settings = llm::test::settings_for(server_);
    // Selects the chat completions endpoint, the path that is scripted above and read back by
    // user_texts().
    settings.use_legacy_chat_completions = true;
    ChapterReviewServiceImpl service(
        {*chapters_, *cast_, *timeline_, *storylines_, *foreshadowing_},
        std::make_shared<llm::OpenAIProvider>(settings), "fake-model", gateway_.get());
    EXPECT_TRUE(idle());
    return service.review_chapter("n1", number);
  }
  std::vector<std::string> user_texts() {
    std::vector<std::string> texts;
    for (const auto& request : server_.requests("/v1/chat/completions")) {
      // The last message of a request holds the text built from the book's data; the texts are
      // returned in the order the calls were made.
      texts.push_back(request.json()["messages"].back()["content"].get<std::string>());
    }
    return texts;
  }

  llm::test::FakeModelServer server_;
  // As members of the derived class, the repositories are destroyed before the base class members
  // they refer to.
  std::unique_ptr<persistence::SqliteChapterRepository> chapters_;
  std::unique_ptr<persistence::SqliteCastRepository> cast_;
  std::unique_ptr<persistence::SqliteTimelineRepository> timeline_;
  std::unique_ptr<persistence::SqliteStorylineRepository> storylines_;
  std::unique_ptr<persistence::SqliteForeshadowingRepository> foreshadowing_;
};

// A character named only by an alias is reviewed under its name; a chapter
// whose timeline has no earlier events makes no timeline call; the issues
// found ask for suggestions once.
TEST_F(ChapterReviewServiceTest, AliasMatchTimelineSkipAndSuggestions) {
  add_chapter(1, "阿舟夜探渡口，风声很紧。");
  add_cast();
  add_timeline({domain::TimelineEvent("e1", 1, "夜探渡口", "三更", "vague")});
  // The first answer goes to the character check and the second to the suggestions call. The one
  // timeline event belongs to the reviewed chapter itself, so it gives no earlier events to
  // compare with.
  const auto result =
      review(1, {R"({"inconsistencies": [{"severity": "critical", "description": "性情突变",
                                    "suggestion": "补一句动机"}]})",
                 R"({"suggestions": ["先补动机"]})"});
  const auto texts = user_texts();
  ASSERT_EQ(texts.size(), 2u);
  // The chapter text says 阿舟, yet the prompt carries the full name 林舟; 沈雁 is absent because
  // neither the name nor the alias occurs in the text.
  EXPECT_NE(texts[0].find("林舟"), std::string::npos);
  EXPECT_EQ(texts[0].find("沈雁"), std::string::npos);
  EXPECT_NE(texts[1].find("- [critical] character: 性情突变"), std::string::npos);
  ASSERT_EQ(result.issues.size(), 1u);
  // The model gave no location, so the reviewed chapter is filled in.
  EXPECT_EQ(result.issues[0].location, "第1章");
  EXPECT_EQ(result.issues[0].suggestion.value_or(""), "补一句动机");
  EXPECT_DOUBLE_EQ(result.overall_score, 85.0);
  // The first line is built from the count of critical issues, and the model's own suggestions
  // follow it.
  EXPECT_EQ(result.improvement_suggestions,
            (std::vector<std::string>{"发现 1 个严重问题，建议优先修复", "先补动机"}));
}

// Earlier events make the timeline call; a chapter without issues makes no
// suggestions call and scores 100. Planted foreshadowing is checked too.
TEST_F(ChapterReviewServiceTest, NoIssuesNoSuggestionsCall) {
  add_chapter(1, "开端。");
  add_chapter(2, "渡口无人。");
  add_timeline({domain::TimelineEvent("e1", 1, "启程", "清晨", "vague"),
                domain::TimelineEvent("e2", 2, "抵达渡口", "黄昏", "vague")});
  // Planted in chapter 1 and still open, so reviewing chapter 2 adds a check for missed chances to
  // use it.
  domain::ForeshadowingRegistry registry("fr-n1", domain::NovelId("n1"));
  registry.register_(
      domain::Foreshadowing("f1", 1, "渡口的旧船", domain::ImportanceLevel::kMedium));
  foreshadowing_->save(registry);
  // Two answers are enough: no cast is stored, so there is no character check, and empty lists
  // from both checks leave nothing to ask suggestions for.
  const auto result = review(2, {R"({"conflicts": []})", R"({"missed_opportunities": []})"});
  const auto texts = user_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("- 启程 (vague)"), std::string::npos);
  EXPECT_NE(texts[1].find("- 渡口的旧船"), std::string::npos);
  EXPECT_TRUE(result.issues.empty());
  EXPECT_TRUE(result.improvement_suggestions.empty());
  EXPECT_DOUBLE_EQ(result.overall_score, 100.0);
}

// One wrapper key around the asked-for object is read through; an answer
// without the asked-for list is no review, never a clean score of 100.
TEST_F(ChapterReviewServiceTest, WrappedAnswersAreReadAndAnswersWithoutTheirListFail) {
  add_chapter(1, "开端。");
  add_chapter(2, "渡口无人。");
  add_timeline({domain::TimelineEvent("e1", 1, "启程", "清晨", "vague"),
                domain::TimelineEvent("e2", 2, "抵达渡口", "黄昏", "vague")});
  // The first answer nests the conflicts under "result". Its warning counts as an issue, so the
  // second answer is needed for the suggestions call.
  const auto wrapped = review(
      2, {R"({"result": {"conflicts": [{"severity": "warning", "description": "时辰对不上"}]}})",
          R"({"suggestions": []})"});
  ASSERT_EQ(wrapped.issues.size(), 1u);
  EXPECT_EQ(wrapped.issues[0].description, "时辰对不上");

  // One answer is valid JSON whose wrapper lacks the list, the other is plain prose. Both must
  // raise an error, since reading them as an empty list would give a perfect score.
  for (const char* answer : {R"({"result": {"summary": "没有问题"}})", "本章没有问题。"}) {
    SCOPED_TRACE(answer);
    try {
      review(2, {answer});
      ADD_FAILURE() << "an answer without its list passed as a review";
    } catch (const ModelFailureError& error) {
      // The message has to name the step that failed, so a reader can tell which check got the
      // unusable answer.
      EXPECT_NE(std::string(error.what()).find("章节审稿失败：模型在「时间线检查」一步的回答"),
                std::string::npos)
          << error.what();
    }
  }
}

TEST_F(ChapterReviewServiceTest, MissingAndEmptyChaptersAreNotReviewable) {
  // The chapter exists but has no text, while chapter 9 below is not stored. Both raise the same
  // error type, so the exact messages are compared to keep the two cases apart for the user.
  add_chapter(1, "");
  try {
    review(1, {});
    FAIL();
  } catch (const ports::ChapterNotReviewable& error) {
    EXPECT_STREQ(error.what(), "第 1 章还没有正文，无法审阅：请先写入或生成本章正文后再试");
  }
  try {
    review(9, {});
    FAIL();
  } catch (const ports::ChapterNotReviewable& error) {
    EXPECT_STREQ(error.what(), "章节“n1/chapter-9”不存在，可能已被删除，请刷新后重试");
  }
}

}  // namespace
}  // namespace vellumor::application::audit
