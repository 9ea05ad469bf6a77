// The publisher writes shared memory first, then hands a command to the writer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/runtime/publisher/state_publisher.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace vellumor::runtime {
namespace {

// Drives the publisher against an in-memory repository, with a callback that records commands
// where the writer would take them. Each update can thus be checked on both sides: `repo` shows
// what reached shared memory, `pushed` what was handed on and in which order. The callback returns
// true each time, so these tests cover accepted commands only.
class StatePublisherTest : public ::testing::Test {
 protected:
  // One line per command, "type payload", so a single comparison fixes the number, order and key
  // order of the commands.
  std::string commands() {
    std::string out;
    for (const auto& [type, payload] : pushed) out += type + " " + payload.dump() + "\n";
    return out;
  }

  std::shared_ptr<LocalSharedDict> dict = std::make_shared<LocalSharedDict>();
  std::shared_ptr<SharedStateRepository> repo = std::make_shared<SharedStateRepository>(dict);
  std::vector<std::pair<std::string, Json>> pushed;
  // Declared last because it is built from `repo` and its callback appends to `pushed`.
  StatePublisher publisher{repo, [this](std::string_view type, const Json& payload) {
                             pushed.emplace_back(std::string(type), payload);
                             return true;
                           }};
};

TEST_F(StatePublisherTest, AFirstUpdateCreatesTheRecordAndSendsOnlyTheGivenFields) {
  publisher.update_novel_state("n1", Json::parse(R"({"autopilot_status":"running","bogus":1})"));
  auto state = repo->get_novel_state("n1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->autopilot_status, "running");
  // The default target is filled in the stored record but missing from the command below, which
  // carries just the novel id and the known field that was given.
  EXPECT_EQ(state->target_words_per_chapter, 2500);
  EXPECT_EQ(repo->get_all_novel_ids(), std::vector<std::string>{"n1"});
  EXPECT_TRUE(repo->get_daemon_heartbeat().has_value());
  EXPECT_EQ(commands(),
            "update_novel_state {\"novel_id\":\"n1\",\"autopilot_status\":\"running\"}\n");
}

// Fault: a typed update rewrote the whole record, so a circuit-breaker reset
// wiped parked results, cached aggregates and sub-steps.
TEST_F(StatePublisherTest, LaterUpdatesSendTheWholeRecordAndKeepLooseFields) {
  publisher.set_current_stage("n1", "planning");
  repo->merge_raw_state(
      "n1",
      Json::parse(R"({"writing_substep":"act_planning","autopilot_pending_macro_plan":{"a":1}})"));
  // Drops the command sent while setting up, so the count below covers the update alone.
  pushed.clear();
  publisher.update_novel_state("n1", Json::parse(R"({"current_beat_index":2,"bogus":1})"));
  Json raw = *repo->get_raw_state("n1");
  EXPECT_EQ(raw["writing_substep"], "act_planning");
  EXPECT_EQ(raw["autopilot_pending_macro_plan"]["a"], 1);
  EXPECT_EQ(raw["current_beat_index"], 2);
  EXPECT_FALSE(raw.contains("bogus"));
  ASSERT_EQ(pushed.size(), 1u);
  // The command holds the full set of typed fields, including the stage the update did not name.
  // Adding or removing a typed field changes this number.
  EXPECT_EQ(pushed[0].second.size(), 23u);
  EXPECT_EQ(pushed[0].second["current_stage"], "planning");
  EXPECT_EQ(pushed[0].second["current_beat_index"], 2);
  EXPECT_FALSE(pushed[0].second.contains("bogus"));
}

TEST_F(StatePublisherTest, ChapterAndSideUpdatesFollowTheirRules) {
  publisher.increment_auto_chapters("ghost");
  EXPECT_EQ(commands(), "") << "no record, nothing to increment";

  publisher.update_chapter_status("n1", 9, "completed");
  // Memory has no summary to change, yet the command is still sent, as the first line of the
  // expected text shows.
  EXPECT_TRUE(repo->get_chapters("n1").empty()) << "no summary with that number";
  publisher.upsert_chapter("n1", "c1", 1, "一", "draft", 3, "正文。");
  publisher.update_chapter_word_count("n1", 1, 42);
  EXPECT_EQ(repo->get_chapters("n1")[0].word_count, 42);

  publisher.update_last_audit("n1", Json::object());
  publisher.update_audit_progress("n1", Json::object());
  publisher.update_heartbeat();
  publisher.update_bible("n1", Json::object());
  // The audit and heartbeat calls have no line here: they send no command. An empty bible passed
  // directly does.
  EXPECT_EQ(
      commands(),
      "update_chapter_status {\"novel_id\":\"n1\",\"chapter_number\":9,\"status\":\"completed\"}\n"
      "upsert_chapter "
      "{\"novel_id\":\"n1\",\"id\":\"c1\",\"chapter_number\":1,\"title\":\"一\",\"status\":"
      "\"draft\","
      "\"word_count\":3,\"content\":\"正文。\"}\n"
      "update_chapter_word_count {\"novel_id\":\"n1\",\"chapter_number\":1,\"word_count\":42}\n"
      "update_bible {\"novel_id\":\"n1\",\"bible\":{}}\n");
}

TEST_F(StatePublisherTest, BatchUpdateKeepsChapterSummariesInMemoryOnly) {
  publisher.batch_update("n1", Json::parse(R"({"chapters":[{"id":"c1","number":1}],"bible":{}})"));
  // In a batch an empty bible sends nothing, unlike a direct `update_bible`.
  EXPECT_EQ(commands(), "");
  EXPECT_EQ(repo->get_chapters("n1")[0].status, "draft");
  // The state is given after the storylines but must be sent before them.
  publisher.batch_update("n1", Json::parse(R"({"storylines":[],"novel_state":{"title":"新"}})"));
  EXPECT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].first, "update_novel_state") << "the record first";
  EXPECT_THROW(publisher.batch_update("n1", Json::parse(R"({"chapters":[{"title":"no id"}]})")),
               std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::runtime
