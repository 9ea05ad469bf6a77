/*
 * Takes the beat sheet of one chapter through two rounds of generate, read and delete: first with
 * no model configured, then with a local fake model server that a saved profile points to. The
 * first round deletes its sheet before the second begins, so the answers for a chapter without a
 * sheet are checked in between and the scripted scenes start from nothing.
 */
#include <string>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
using vellumor::fake_model::FakeModelServer;
using vellumor::fake_model::Reply;

class BeatSheetRoutesTest : public ManuscriptHttpTest {};

TEST_F(BeatSheetRoutesTest, GenerateReadAndDeleteWithTheMockAndAScriptedModel) {
  create_novel("bs");
  add_chapter("bs", 1, "正文");  // its id is "bs-c1"
  // Keyless, the scenes are marked samples; deleting them leaves none.
  const auto mocked = call("POST", "/api/v1/beat-sheets/generate",
                           Json{{"chapter_id", "bs-c1"}, {"outline", "夜渡"}});
  ASSERT_EQ(mocked.status, 200) << mocked.body.dump();
  EXPECT_EQ(call("GET", "/api/v1/beat-sheets/bs-c1").status, 200);
  EXPECT_EQ(call("DELETE", "/api/v1/beat-sheets/bs-c1").status, 200);
  expect_refusal(call("GET", "/api/v1/beat-sheets/bs-c1"), 404, "本章还没有节拍表，请先生成节拍表");
  expect_refusal(call("POST", "/api/v1/beat-sheets/generate", Json{{"outline", "夜渡"}}), 422,
                 "body.chapter_id");
  expect_refusal(call("POST", "/api/v1/beat-sheets/generate", Json{{"chapter_id", "bs-c1"}}), 422,
                 "body.outline");
  // Deleting again is no error: it answers 200 with a message of its own, although reading the
  // same chapter is a 404.
  const auto none_deleted = call("DELETE", "/api/v1/beat-sheets/bs-c1");
  EXPECT_EQ(none_deleted.status, 200);
  EXPECT_EQ(none_deleted.body, Json({{"success", true}, {"message", "本章没有节拍表，无需删除"}}));

  // The server lives in the test body because it has to be up while the backend generates below.
  FakeModelServer server;
  // The second scene leaves out its title, point of view, location and word count on purpose, so
  // that the defaults filled in by the backend can be checked.
  const Json scenes = {
      {"scenes",
       {{{"title", "上船"}, {"goal", "离岸"}, {"pov_character", "甲"}, {"estimated_words", 1200}},
        {{"goal", "遇险"}, {"tone", "紧张"}}}}};
  server.on("POST", "/v1/chat/completions",
            {Reply::json(vellumor::fake_model::wire::chat_answer(scenes.dump()))});
  // The base URL ends in /v1 and the legacy flag selects chat completions; together they lead to
  // the one path scripted above.
  const Json profile = {{"id", "main"},
                        {"name", "主配置"},
                        {"base_url", server.base_url() + "/v1"},
                        {"api_key", "sk-test-0123456789"},
                        {"model", "fake-model"},
                        {"use_legacy_chat_completions", true}};
  ASSERT_EQ(call("PUT", "/api/v1/llm-control",
                 Json{{"active_profile_id", "main"}, {"profiles", {profile}}})
                .status,
            200);

  const auto generated = call("POST", "/api/v1/beat-sheets/generate",
                              Json{{"chapter_id", "bs-c1"}, {"outline", "夜渡"}});
  ASSERT_EQ(generated.status, 200) << generated.body.dump();
  EXPECT_EQ(generated.body["chapter_id"], "bs-c1");
  EXPECT_EQ(generated.body["total_scenes"], 2);
  // 1200 words from the first scene plus the default 800 for the second, which gave none.
  EXPECT_EQ(generated.body["total_estimated_words"], 2000);
  // The default title counts from one while order_index counts from zero, so the second scene is
  // "场景 2" with index 1. The missing location stays null, whereas the missing point of view gets a
  // placeholder text.
  EXPECT_EQ(generated.body["scenes"][1], Json({{"title", "场景 2"},
                                               {"goal", "遇险"},
                                               {"pov_character", "未知"},
                                               {"location", nullptr},
                                               {"tone", "紧张"},
                                               {"estimated_words", 800},
                                               {"order_index", 1}}));
  // Reading gives back exactly what generating answered, defaults included, so they are part of
  // the stored sheet.
  const auto read = call("GET", "/api/v1/beat-sheets/bs-c1");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, generated.body);
  EXPECT_EQ(call("DELETE", "/api/v1/beat-sheets/bs-c1").status, 200);
  expect_refusal(call("GET", "/api/v1/beat-sheets/bs-c1"), 404, "本章还没有节拍表，请先生成节拍表");
}

}  // namespace
