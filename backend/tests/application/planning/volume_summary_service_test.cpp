/*
 * Runs the summary service against a fake HTTP model server and a real node store, from
 * checkpoints over chapter rows up to acts, volumes and parts. Each test seeds nodes or rows,
 * queues the model's answers, calls the service, then checks the result, the metadata written to
 * the node and the prompt that was sent. Answers must be queued before the call, in the order in
 * which the service asks for them. Failures are expected as results carrying an error text, not as
 * exceptions.
 */
#include "application/planning/volume_summary_service.h"

#include <gtest/gtest.h>

#include "act_planning_fixture.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

class VolumeSummaryServiceTest : public ActPlanningTest {
 protected:
  // Builds a new service on each call over the fixture's shared stores, so whatever one service
  // saves can be read through the next. The model is passed in, which lets a test choose between
  // the HTTP-backed one and the mock.
  VolumeSummaryService summaries(domain::LLMService& llm) {
    return VolumeSummaryService(llm, *gateway_, *nodes_, chapters_.get(), foreshadowing_.get());
  }
  // One reply is queued per text, in order, so the texts must follow the sequence of model calls.
  void answer_with(const std::vector<std::string>& texts) {
    std::vector<fake_model::Reply> replies;
    for (const std::string& text : texts)
      replies.push_back(fake_model::Reply::json(fake_model::wire::chat_answer(text)));
    server_.on("POST", "/v1/chat/completions", replies);
  }
  // Inserts finished chapters straight into the table, both ends included. Number, title and
  // content all carry the same number, so a prompt shows exactly which rows were used.
  void add_rows(int first, int last) {
    auto& connection = db_->get_connection();
    for (int number = first; number <= last; ++number) {
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, ?, ?, ?, "
          "?, ?)",
          nlohmann::json::array({"r" + std::to_string(number), "n1", number,
                                 "章" + std::to_string(number), "正文" + std::to_string(number),
                                 "completed"}));
    }
    connection.commit();
  }
  // Counts calls from 0, and at() throws if fewer requests were made. The body is dumped as JSON
  // again, so a line break in the prompt appears as a backslash and an n; that is why expected
  // texts spell it "\\n".
  std::string prompt_of(std::size_t call) {
    return server_.requests("/v1/chat/completions").at(call).json().dump();
  }
};

// A checkpoint is due at positive multiples of 20; 0 divides evenly too but must not count.
TEST_F(VolumeSummaryServiceTest, CheckpointsFallDueEveryTwentyChapters) {
  for (const auto& [count, due] : std::vector<std::pair<int, bool>>{
           {20, true}, {40, true}, {60, true}, {0, false}, {30, false}, {41, false}}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(VolumeSummaryService::should_generate_checkpoint("n1", count), due);
  }
}

TEST_F(VolumeSummaryServiceTest, ACheckpointCoversTheTwentyChaptersUpToTheCount) {
  // Rows reach past 40 so that the missing chapter 41 proves an upper limit. A count of 40 covers
  // chapters 21 to 40.
  add_rows(1, 45);
  answer_with({"  回顾  "});
  const SummaryResult result = summaries(*model_).generate_checkpoint_summary("n1", 40);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.summary, "回顾");
  EXPECT_EQ(result.metadata, Json({{"checkpoint_chapter", 40}}));
  const std::string prompt = prompt_of(0);
  EXPECT_NE(prompt.find("第21章《章21》: 正文21"), std::string::npos);
  EXPECT_NE(prompt.find("第40章《章40》"), std::string::npos);
  EXPECT_EQ(prompt.find("第20章《"), std::string::npos);
  EXPECT_EQ(prompt.find("第41章《"), std::string::npos);

  // The chapter repository is optional in the constructor; without it a checkpoint reports an
  // error.
  const SummaryResult empty =
      VolumeSummaryService(*model_, *gateway_, *nodes_).generate_checkpoint_summary("n1", 20);
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.error, "chapter_repo 未初始化");
}

TEST_F(VolumeSummaryServiceTest, AVolumeFirstSummarisesTheActThatLacksOne) {
  const std::string first = add_act(1);
  const std::string second = add_act(2, "volume-n1-1", 20);
  auto stored = *nodes_->get_by_id(first);
  // Only the first act has a summary, so the first model call is for the second act and the next
  // one for the volume. The volume prompt then has to contain both the stored text and the new
  // one.
  stored.metadata = {{"summary", "第一幕摘要"}};
  nodes_->update(stored);
  for (int number = 1; number <= 2; ++number) {
    domain::StoryNode chapter("ch-" + std::to_string(number), "n1", domain::NodeType::kChapter,
                              number, "章", 21 + number);
    chapter.parent_id = second;
    chapter.outline = "大纲" + std::to_string(number);
    nodes_->save(chapter);
  }
  answer_with({"第二幕摘要", "本卷摘要"});
  const SummaryResult result = summaries(*model_).generate_volume_summary("n1", 1);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.metadata, Json({{"volume_id", "volume-n1-1"}, {"act_count", 2}}));
  EXPECT_EQ(nodes_->get_by_id(second)->metadata["summary"], "第二幕摘要");
  EXPECT_TRUE(nodes_->get_by_id(second)->metadata.contains("summary_generated_at"));
  EXPECT_EQ(nodes_->get_by_id("volume-n1-1")->metadata["summary"], "本卷摘要");
  EXPECT_NE(prompt_of(0).find("第1章《章》: 大纲1"), std::string::npos);
  EXPECT_NE(prompt_of(1).find("【第1幕 第1幕】\\n第一幕摘要"), std::string::npos);
  EXPECT_NE(prompt_of(1).find("【第2幕 第2幕】\\n第二幕摘要"), std::string::npos);
  // Reading back goes through the stored metadata, so the mock model needs no scripted answer
  // here.
  auto reader = summaries(mock_);
  EXPECT_EQ(reader.get_volume_summary("n1", 1), "本卷摘要");
  EXPECT_EQ(reader.get_act_summary("n1", 2), "第二幕摘要");
  EXPECT_FALSE(reader.get_act_summary("n1", 9));
}

TEST_F(VolumeSummaryServiceTest, FailuresComeBackAsResults) {
  const std::string act = add_act(1);
  auto service = summaries(mock_);
  struct Case {
    const char* name;
    SummaryResult result;
    std::string error;
  };
  // The calls run while this array is being filled, so the check after the loop sees the node as
  // these failures left it.
  const Case cases[] = {
      {"act without chapters", service.generate_act_summary("n1", act), "幕下无章节"},
      {"missing act", service.generate_act_summary("n1", "act-x"), "幕节点不存在: act-x"},
      {"missing volume", service.generate_volume_summary("n1", 7), "卷节点不存在: volume_number=7"},
      {"missing part", service.generate_part_summary("n1", 7), "部节点不存在: part_number=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.result.success);
    EXPECT_EQ(c.result.error, c.error);
  }
  EXPECT_FALSE(nodes_->get_by_id(act)->metadata.contains("summary"));
  // A model failure leaves the node as it was.
  domain::StoryNode chapter("ch-1", "n1", domain::NodeType::kChapter, 1, "章", 11);
  // Without a child chapter the call would stop at the "no chapters" error and never reach the
  // failing model.
  chapter.parent_id = act;
  nodes_->save(chapter);
  server_.on("POST", "/v1/chat/completions", {fake_model::Reply::text(500, "boom")});
  EXPECT_FALSE(summaries(*model_).generate_act_summary("n1", act).success);
  EXPECT_FALSE(nodes_->get_by_id(act)->metadata.contains("summary"));
}

TEST_F(VolumeSummaryServiceTest, APartIsSummarisedFromItsVolumes) {
  add_act(1);
  answer_with({std::string(301, 'x')});
  const SummaryResult result = summaries(*model_).generate_part_summary("n1", 1);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // 301 characters halved and rounded down give 150; the odd length makes the rounding visible.
  EXPECT_EQ(result.tokens, 150);
  EXPECT_NE(prompt_of(0).find("【第1卷 第一卷】"), std::string::npos);
  EXPECT_EQ(nodes_->get_by_id("part-n1-1")->metadata["summary"], result.summary);
}

}  // namespace
}  // namespace vellumor::application
