// The sandbox's dialogue lines from real narrative events, its prompt
// variables and the clean-up of a generated line.

#include <gtest/gtest.h>

#include "application/sandbox/sandbox_dialogue_service.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

namespace vellumor::application::sandbox {
namespace {

using Json = nlohmann::ordered_json;

// Every test gets a fresh service over a real event repository: lines go in through event() and
// come back through the service, so tag parsing is checked on stored events, not on hand-made
// entries.
class SandboxDialogueTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    events_ = std::make_unique<persistence::SqliteNarrativeEventRepository>(*db_);
    service_ = std::make_unique<SandboxDialogueServiceImpl>(*events_);
  }

  void event(int chapter, const std::string& summary, const std::vector<std::string>& tags) {
    events_->append_event("n1", chapter, summary, Json::array(), tags);
  }

  // A member rather than a local, so it is in place for every append_event call a test makes, not
  // just during SetUp.
  persistence::SqliteWritesBypass direct_writes_;
  std::unique_ptr<persistence::SqliteNarrativeEventRepository> events_;
  std::unique_ptr<SandboxDialogueServiceImpl> service_;
};

// Six events give three lines. The second fails on its tag's colon, the third names no speaker and
// the last carries no dialogue tag, so all[1] is the fourth event and all[2] the fifth.
TEST_F(SandboxDialogueTest, WhitelistReadsOnlyDialogueTagsAndFilters) {
  event(1, "林夜: 走吧。", {"对白:林夜", "场景:雨夜"});
  event(1, "林夜：不走。", {"对话：林夜"});  // full-width colon: no dialogue tag
  event(2, "无名: ……", {"对话:"});           // no speaker
  event(2, "沈秋：好。", {"冲突", "对话:沈秋"});
  event(3, "林夜说了很多话", {"对话:林夜"});
  event(3, "一场雨", {"天气"});
  const auto all = service_->get_dialogue_whitelist("n1", std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].speaker, "林夜");
  // The "name: " prefix is cut from the summary, with a half-width colon here and a full-width one
  // in all[1]. The fifth summary has the name but no colon after it, so it stays whole.
  EXPECT_EQ(all[0].content, "走吧。");
  EXPECT_EQ(all[0].context, "雨夜");
  EXPECT_EQ(all[0].chapter, 1);
  EXPECT_EQ(all[0].tags, (std::vector<std::string>{"对白:林夜", "场景:雨夜"}));
  EXPECT_EQ(all[1].content, "好。");
  EXPECT_EQ(all[2].content, "林夜说了很多话");
  EXPECT_EQ(service_->get_dialogue_whitelist("n1", 3, std::nullopt).size(), 1u);
  EXPECT_EQ(service_->get_dialogue_whitelist("n1", std::nullopt, std::string("沈秋")).size(), 1u);
  // Both filters must hold at once: 沈秋 speaks, but only in chapter 2.
  EXPECT_EQ(service_->get_dialogue_whitelist("n1", 1, std::string("沈秋")).size(), 0u);
  const auto recent = service_->get_recent_character_dialogues("n1", "林夜", 4);
  ASSERT_EQ(recent.size(), 2u);
  // Newest first: the line from chapter 3 comes before the one from chapter 1.
  EXPECT_EQ(recent[0].chapter, 3);
  EXPECT_TRUE(service_->get_recent_character_dialogues("n1", "", 4).empty());
  EXPECT_TRUE(service_->get_recent_character_dialogues("n1", "林夜", 0).empty());
}

TEST(SandboxCleanUp, StripsFencesPrefixesAndOneQuotePair) {
  // The layers come off from the outside in: the fence, then the speaker's name or a label such as
  // 对白, then the quotes. A lone opening quote is no pair and stays, and so does 他说：, which is
  // neither the given speaker nor a label.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```json\n林夜：“走吧。”\n```", "走吧。"},
      {"对白：「好。」", "好。"},
      {"“”", ""},
      {"   ", ""},
      {"林夜:\"别回头\"", "别回头"},
      {"台词：走", "走"},
      {"“", "“"},
      {"他说：走吧", "他说：走吧"},
  };
  for (const auto& [generated, cleaned] : cases) {
    EXPECT_EQ(SandboxDialogueServiceImpl::clean_generated_dialogue(generated, "林夜"), cleaned)
        << generated;
  }
}

TEST(SandboxPromptVariables, BlocksAndDefaults) {
  Json relationships = Json::array();
  for (int i = 1; i <= 8; ++i)
    relationships.push_back(Json{{"target", "人" + std::to_string(i)}, {"relation", "旧识"}});
  // The first two entries take the other accepted shapes: different key names, and a plain string
  // that serves as the whole relation text.
  relationships[0] = Json{{"target_name", "沈秋"}, {"type", "宿敌"}};
  relationships[1] = "苏白";
  const Json hero{{"name", "林夜"}, {"description", ""}, {"relationships", relationships}};
  std::vector<Json> bible = {hero, Json{{"name", "沈秋"}, {"description", "剑客"}},
                             Json{{"name", "苏白"}, {"description", ""}},
                             Json{{"name", "人3"}, {"description", "书生"}},
                             Json{{"name", "人4"}, {"description", ""}}};
  // One more entry than the history block keeps: chapters 9 to 5 go in and chapter 5 is left out.
  std::vector<ports::DialogueEntry> recent(5);
  for (int i = 0; i < 5; ++i) {
    recent[i].chapter = 9 - i;
    recent[i].content = "句" + std::to_string(i);
    recent[i].context = i == 0 ? "雨夜" : "";
  }
  const Json vars = SandboxDialogueServiceImpl::dialogue_prompt_variables(
      hero, "沈秋、苏白、人3与人4在雨中", "", "", "", &bible, recent);
  EXPECT_EQ(vars["description"], "暂无");
  EXPECT_EQ(vars["mental_state"], "NORMAL");
  EXPECT_EQ(vars["verbal_tic"], "无");
  // Eight relationships are cut to the first six, so 人7 and 人8 are missing.
  EXPECT_EQ(vars["relationship_block"],
            "- 沈秋：宿敌\n- 苏白\n- 人3：旧识\n- 人4：旧识\n- 人5：旧识\n- 人6：旧识");
  // The scene names four known characters but only three are kept, so 人4 drops out. An empty
  // description leaves out its whole part instead of printing a blank one.
  EXPECT_EQ(vars["related_block"],
            "- 沈秋；关系：宿敌；描述：剑客\n- 苏白；关系：苏白\n- 人3；关系：旧识；描述：书生");
  EXPECT_EQ(vars["history_block"], "- 第9章 / 雨夜：句0\n- 第8章：句1\n- 第7章：句2\n- 第6章：句3");
  // A null bible and empty lists are valid input: each block falls back to a placeholder sentence,
  // so the prompt has no blank section.
  const Json bare = SandboxDialogueServiceImpl::dialogue_prompt_variables(
      Json{{"name", "林夜"}}, "", "愤怒", "罢了", "", nullptr, {});
  EXPECT_EQ(bare["relationship_block"], "- 暂无明确关系记录");
  EXPECT_EQ(bare["related_block"], "- 场景描述里未点名其他已知角色");
  EXPECT_EQ(bare["history_block"], "- 暂无历史对白样本");
  EXPECT_EQ(bare["scene_text"], "（未提供场景）");
  EXPECT_EQ(bare["verbal_tic"], "罢了");
}

}  // namespace
}  // namespace vellumor::application::sandbox
