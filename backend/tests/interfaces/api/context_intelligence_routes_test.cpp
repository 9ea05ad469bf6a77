// The scene analysis and context retrieval routes on the real program: the
// keyless answers, a scripted model answer on loopback, and the bad inputs.

#include <fake_model_server/fake_model_server.h>
#include <fake_model_server/wire.h>

#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kAnalyze = "/api/v1/novels/n1/scene-director/analyze";
constexpr const char* kRetrieve = "/api/v1/novels/n1/context/retrieve";

const std::vector<std::string> kAnalysisKeys = {"characters",       "locations",       "action_types",
                                                "trigger_keywords", "emotional_state", "pov",
                                                "performance_notes", "action_transition_graph"};

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ContextRoutesKeylessTest : public ManuscriptHttpTest {};

// Chapter 1 of a book nobody planned: the life-cycle directive counts 100
// chapters, and the behaviour protocol stands in layer 1.
TEST_F(ContextRoutesKeylessTest, RetrievalAnswersTheLayersAndTheirTokens) {
  const auto answer = call("POST", kRetrieve, ordered_json{{"chapter_number", 1}, {"outline", "主角抵达港口。"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const std::string layer1 = answer.body["layer1"]["content"];
  for (const char* expected : {"=== ⏳生命周期行为准则(SANDGLASS) ===", "全局进度：第 1 章 / 约 100 章 (1%)",
                               "当前阶段：opening", "=== ANTI-AI 行为协议(ANTI_AI_PROTOCOL) ==="}) {
    EXPECT_NE(layer1.find(expected), std::string::npos) << expected << "\n" << layer1;
  }
  EXPECT_EQ(keys_of(answer.body), (std::vector<std::string>{"layer1", "layer2", "layer3", "token_usage"}));
  const auto& usage = answer.body["token_usage"];
  EXPECT_EQ(keys_of(usage), (std::vector<std::string>{"layer1", "layer2", "layer3", "total", "limit"}));
  EXPECT_GT(usage["layer1"].get<int>(), 0);
  EXPECT_EQ(usage["layer3"], 0);
  EXPECT_EQ(usage["total"], usage["layer1"].get<int>() + usage["layer2"].get<int>());
  EXPECT_EQ(usage["limit"], 35000);
  EXPECT_EQ(answer.body["layer3"]["content"], "");

  const auto wider = call("POST", kRetrieve,
                          ordered_json{{"chapter_number", 1}, {"outline", "主角抵达港口。"}, {"max_tokens", 4096}});
  ASSERT_EQ(wider.status, 200) << wider.body.dump();
  EXPECT_EQ(wider.body["token_usage"]["limit"], 4096);
}

TEST_F(ContextRoutesKeylessTest, KeylessAnalysisIsEmptyWithTheEightKeys) {
  const auto answer = call("POST", kAnalyze, ordered_json{{"chapter_number", 3}, {"outline", "两人在码头争吵。"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(keys_of(answer.body), kAnalysisKeys);
  EXPECT_EQ(answer.body["characters"], ordered_json::array());
  EXPECT_EQ(answer.body["action_transition_graph"], nullptr);
}

TEST_F(ContextRoutesKeylessTest, BadInputsAreRefusedWithTheField) {
  struct Case {
    const char* path;
    ordered_json body;
    const char* field;
  };
  const ordered_json analysis_shape_error = {{"characters", 5}};
  const Case kCases[] = {
      {kAnalyze, {{"outline", "大纲"}}, "body.chapter_number"},
      {kAnalyze, {{"chapter_number", 0}, {"outline", "大纲"}}, "body.chapter_number"},
      {kAnalyze, {{"chapter_number", 1.5}, {"outline", "大纲"}}, "body.chapter_number"},
      {kAnalyze, {{"chapter_number", 1}, {"outline", "   "}}, "body.outline"},
      {kAnalyze, {{"chapter_number", 1}, {"outline", ""}}, "body.outline"},
      {kRetrieve, {{"outline", "大纲"}}, "body.chapter_number"},
      {kRetrieve, {{"chapter_number", 1}, {"outline", " \n "}}, "body.outline"},
      {kRetrieve, {{"chapter_number", 1}, {"outline", "大纲"}, {"max_tokens", 4095}}, "body.max_tokens"},
      {kRetrieve, {{"chapter_number", 1}, {"outline", "大纲"}, {"max_tokens", 120001}}, "body.max_tokens"},
      {kRetrieve, {{"chapter_number", 1}, {"outline", "大纲"}, {"scene_director_result", "导演"}},
       "body.scene_director_result"},
      {kRetrieve, {{"chapter_number", 1}, {"outline", "大纲"}, {"scene_director_result", analysis_shape_error}},
       "body.scene_director_result.characters"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.path + std::string(" ") + row.body.dump());
    expect_refusal(call("POST", row.path, row.body), 422, row.field);
  }
  const auto blank = call("POST", kAnalyze, ordered_json{{"chapter_number", 1}, {"outline", "  "}});
  EXPECT_EQ(blank.body["details"][0]["message"], "Value error, outline cannot be empty or whitespace only");
}

// A given analysis steers the bible slice; an empty bible adds nothing.
TEST_F(ContextRoutesKeylessTest, RetrievalTakesAGivenAnalysis) {
  const ordered_json analysis = {{"characters", {"阿青"}}, {"trigger_keywords", {"港口"}}};
  const auto answer = call("POST", kRetrieve,
                           ordered_json{{"chapter_number", 2}, {"outline", "大纲"}, {"scene_director_result", analysis}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["layer2"]["content"], "");
}

class ContextRoutesModelTest : public ModelHttpTest {};

// A scripted reply through the model endpoint: the analysis coerces it, and
// the model was asked once with the outline under its chapter line.
TEST_F(ContextRoutesModelTest, AnalysisCoercesTheModelReply) {
  answer_with(
      "```json\n{\"characters\": \"阿青\", \"locations\": [\"码头\", null], \"trigger_keywords\": [\"潮汐\", 3],"
      " \"emotional_state\": \" 紧张 \", \"pov\": \"  \", \"atg\": {\"nodes\": [{\"location_id\": \"码头\","
      " \"is_entry_point\": true}], \"visit_sequence\": [\"码头\"]}}\n```");
  const std::size_t before = server_->requests(kChat).size();
  const auto answer = call("POST", kAnalyze, ordered_json{{"chapter_number", 7}, {"outline", "  夜里去码头。 "}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(keys_of(answer.body), kAnalysisKeys);
  EXPECT_EQ(answer.body["characters"], ordered_json::array({"阿青"}));
  EXPECT_EQ(answer.body["locations"], ordered_json::array({"码头"}));
  EXPECT_EQ(answer.body["trigger_keywords"], ordered_json::array({"潮汐", "3"}));
  EXPECT_EQ(answer.body["emotional_state"], "紧张");
  EXPECT_EQ(answer.body["pov"], nullptr);
  EXPECT_EQ(answer.body["action_transition_graph"]["nodes"][0]["location_id"], "码头");
  ASSERT_EQ(server_->requests(kChat).size(), before + 1);
  EXPECT_NE(server_->requests(kChat).back().body.find("Chapter 7\\n夜里去码头。"), std::string::npos);
}

TEST_F(ContextRoutesModelTest, ModelFailureIsAnsweredAsAFailedAnalysis) {
  server_->on("POST", kChat, [](const vellumor::fake_model::RecordedRequest&) {
    return vellumor::fake_model::Reply::json(nlohmann::json{{"error", {{"message", "boom"}}}}, 500);
  });
  expect_refusal(call("POST", kAnalyze, ordered_json{{"chapter_number", 1}, {"outline", "大纲"}}), 500,
                 "Failed to analyze scene");
}

}  // namespace
