/*
 * Runs macro plan generation against a local fake chat server and against the keyless mock, and
 * compares the returned structure with the progress record kept per novel. Replies are scripted
 * before generate_macro_plan is called, and the record ends as completed or failed with the call.
 * Passing part, volume and act counts selects a fixed skeleton that the model fills in, with one
 * repair call for missing fields; passing none lets the model choose the shape. The last test
 * feeds the stream record directly, without a model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/ai/model_failure.h"
#include "application/planning/planning_fixture.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;
using fake_model::FakeModelServer;
using fake_model::Reply;
namespace wire = fake_model::wire;

// The path the replies are scripted for. The provider's base URL already ends in /v1, and the
// legacy setting in SetUp makes it use chat completions.
constexpr char kChatPath[] = "/v1/chat/completions";

// Splits `text` into pieces of about `size` bytes on character boundaries.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    // A cut that falls inside a character moves forward past its continuation bytes, since half a
    // character is not valid UTF-8. With size 4 and three-byte characters, the cut at 4 moves to 6
    // and the piece holds two characters. The size must be at least 1, or start would not advance.
    std::size_t end = std::min(text.size(), start + size);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

class MacroGenerationTest : public PlanningTest {
 protected:
  // The fixture's members are constructed before SetUp runs, so server_ can already give its
  // address here.
  void SetUp() override {
    PlanningTest::SetUp();
    llm::Settings settings;
    settings.api_key = "sk-test-0123456789";
    settings.base_url = server_.base_url() + "/v1";
    settings.default_model = "fake-model";
    settings.use_legacy_chat_completions = true;
    provider_ = std::make_unique<llm::OpenAIProvider>(settings);
  }

  // Pieces of about 40 bytes spread the answer over many chunks, so keys and values arrive split.
  static Reply streamed(const Json& answer) {
    return Reply::sse(wire::chat_stream(pieces_of(answer.dump(), 40)));
  }

  // Declared before provider_, so the provider is destroyed first and its server outlives it.
  FakeModelServer server_;
  std::unique_ptr<llm::OpenAIProvider> provider_;
};

TEST_F(MacroGenerationTest, PreciseModeFillsTheSkeletonAndRepairsOnce) {
  // Both acts lack key_locations, and the first gives its estimate as the string "3". The volume
  // gets no update at all.
  const Json first = {{"node_updates",
                       {{{"node_id", "P1"}, {"title", "起源之部"}},
                        {{"node_id", "A1_1_1"},
                         {"title", "开端"},
                         {"estimated_chapters", "3"},
                         {"narrative_goal", "立目标"},
                         {"emotional_arc", "由静到动"},
                         {"plot_points", {"相遇"}},
                         {"key_characters", {"甲"}}},
                        {{"node_id", "A1_1_2"},
                         {"title", "转折"},
                         {"estimated_chapters", 9},
                         {"narrative_goal", "破局"},
                         {"emotional_arc", "由疑到信"},
                         {"plot_points", {"揭露"}},
                         {"key_characters", {"乙"}}}}}};
  // The repair fills only the first act; the second stays incomplete.
  const Json repair = {{"node_updates", {{{"node_id", "A1_1_1"}, {"key_locations", {"旧城"}}}}}};
  server_.on("POST", kChatPath, {streamed(first), streamed(repair)});

  auto service = planning(*provider_);
  const Json result = service.generate_macro_plan(
      "n1", 10, Json{{"parts", 1}, {"volumes_per_part", 1}, {"acts_per_volume", 2}});

  // The second act is still incomplete after the repair, yet there is no third request.
  ASSERT_EQ(server_.count(kChatPath), 2u);
  const std::string repair_prompt = server_.requests(kChatPath)[1].body;
  // The repair prompt names each incomplete node with its title and missing fields. The summary is
  // empty because no description was sent.
  EXPECT_NE(repair_prompt.find("A1_1_1: 标题《开端》；简介《》；缺失字段：key_locations"),
            std::string::npos)
      << repair_prompt;
  EXPECT_NE(repair_prompt.find("A1_1_2: 标题《转折》；简介《》；缺失字段：key_locations"),
            std::string::npos);

  const Json& acts = result["structure"][0]["volumes"][0]["acts"];
  EXPECT_EQ(result["structure"][0]["title"], "起源之部");
  EXPECT_EQ(acts[0]["key_locations"], Json({"旧城"}));
  // A field still missing after the repair ends as an empty list, so readers find the key with the
  // right type.
  EXPECT_EQ(acts[1]["key_locations"], Json::array());
  // Estimates 3 and 9 rebalanced to the target of 10.
  EXPECT_EQ(acts[0]["estimated_chapters"], 3);
  // The estimates add up to 12, two over the target, and the difference comes off the second act.
  // The first stays 3, now as a number.
  EXPECT_EQ(acts[1]["estimated_chapters"], 7);
  EXPECT_EQ(result["quality_metrics"]["structure_match"]["parts_match"], true);

  const Json progress = get_macro_plan_progress("n1");
  EXPECT_EQ(progress["status"], "completed");
  EXPECT_EQ(progress["current"], 1);
  EXPECT_EQ(progress["total"], 1);
  EXPECT_EQ(progress["percent"], 100.0);
  EXPECT_EQ(progress["message"], "结构规划生成完成");
  EXPECT_EQ(progress["preview_parts"], result["structure"]);
  // The mirror holds the final record: the stream text of the repair call.
  EXPECT_EQ(progress["llm_stream_text"], repair.dump());
}

// A plan cut off midway is never stored as a whole structure, however many
// parts came before the break; a plan that arrived whole before the
// connection dropped is kept.
TEST_F(MacroGenerationTest, AStreamDroppedMidPlanFailsAndOneDroppedAfterThePlanIsKept) {
  Json parts = Json::array();
  for (int part = 1; part <= 3; ++part) {
    parts.push_back(
        {{"title", "第" + std::to_string(part) + "部"},
         {"volumes",
          {{{"title", "卷之" + std::to_string(part)},
            {"acts", {{{"title", "幕之" + std::to_string(part)}, {"description", "推进"}}}}}}}});
  }
  // Serialized once, so both halves of the test send the same text and differ only in where it
  // stops.
  const std::string text = Json{{"parts", parts}}.dump();
  auto service = planning(*provider_);
  // Cut inside the third part's title, then the connection drops.
  const std::string cut = text.substr(0, text.find("第3部") + 4);
  Reply dropped = Reply::sse(wire::chat_stream(pieces_of(cut, 30)));
  // Without its last wire piece and with the connection broken, the stream never reaches its
  // regular end.
  dropped.pieces.pop_back();
  dropped.break_after_pieces = true;
  server_.on("POST", kChatPath, {dropped});
  // Two usable parts did arrive, but they must not be returned as if they were the plan.
  EXPECT_THROW(service.generate_macro_plan("n1", 30, std::nullopt), std::runtime_error);
  EXPECT_EQ(get_macro_plan_progress("n1")["status"], "failed");
  EXPECT_EQ(get_macro_plan_progress("n1")["message"], "结构规划生成失败");

  Reply after_plan = Reply::sse(wire::chat_stream(pieces_of(text, 30)));
  // The same break as before, but the popped piece holds none of the plan's text, so the JSON is
  // complete when the connection drops.
  after_plan.pieces.pop_back();
  after_plan.break_after_pieces = true;
  server_.on("POST", kChatPath, {after_plan});
  const Json result = service.generate_macro_plan("n1", 30, std::nullopt);
  ASSERT_EQ(result["structure"].size(), 3u);
  EXPECT_EQ(result["structure"][2]["volumes"][0]["acts"][0]["title"], "幕之3");
  // The record said failed after the first half, so completed must come from this run.
  EXPECT_EQ(get_macro_plan_progress("n1")["status"], "completed");
}

// An answer that parses but holds no part (a wrapper key around another
// shape, an empty list) is no plan; one wrapper around the plan is read.
TEST_F(MacroGenerationTest, AnAnswerWithoutPartsFailsAndOneWrapperIsReadThrough) {
  const Json plan = {
      {"parts",
       Json::array({{{"title", "第1部"},
                     {"volumes", {{{"title", "卷一"}, {"acts", {{{"title", "幕一"}}}}}}}}})}};
  auto service = planning(*provider_);
  // The plan sits one level down, under a key that is not parts.
  server_.on("POST", kChatPath, {Reply::sse(wire::chat_stream({Json{{"result", plan}}.dump()}))});
  const Json wrapped = service.generate_macro_plan("n1", 10, std::nullopt);
  EXPECT_EQ(wrapped["structure"][0]["title"], "第1部");

  // First a wrapper around some other key, then the right key with an empty list. Both are valid
  // JSON, so the refusal has to come from looking at the content.
  for (const Json& answer :
       {Json{{"result", {{"structure", Json::array()}}}}, Json{{"parts", Json::array()}}}) {
    SCOPED_TRACE(answer.dump());
    server_.on("POST", kChatPath, {Reply::sse(wire::chat_stream({answer.dump()}))});
    try {
      service.generate_macro_plan("n1", 10, std::nullopt);
      // Reports without leaving the loop, so the second answer is tried as well.
      ADD_FAILURE() << "an answer without parts passed as a plan";
    } catch (const ModelFailureError& error) {
      EXPECT_NE(std::string(error.what()).find("缺少 parts"), std::string::npos) << error.what();
    }
    // The wrapped plan before the loop ended as completed, so the first round shows the status
    // being turned back to failed.
    EXPECT_EQ(get_macro_plan_progress("n1")["status"], "failed");
  }
}

TEST_F(MacroGenerationTest, TheKeylessMockAnswersFreeAndPreciseMode) {
  auto service = planning();
  // No counts are passed, so the single part with three acts is the mock's own choice.
  const Json free = service.generate_macro_plan("n1", 30, std::nullopt);
  ASSERT_EQ(free["structure"].size(), 1u);
  EXPECT_EQ(free["structure"][0]["volumes"][0]["acts"].size(), 3u);
  EXPECT_EQ(free["success"], true);
  // The mock fills every skeleton node with a marked sample.
  const Json precise = service.generate_macro_plan(
      "n1", 12, Json{{"parts", 1}, {"volumes_per_part", 2}, {"acts_per_volume", 2}});
  EXPECT_EQ(precise["structure"][0]["volumes"][1]["acts"][1]["title"], "第1部第2卷第2幕（示例）");
  // One part with two volumes of two acts gives four acts, and 12 chapters over four acts are 3
  // each.
  EXPECT_EQ(precise["structure"][0]["volumes"][1]["acts"][1]["estimated_chapters"], 3);
}

TEST_F(MacroGenerationTest, ProgressMirrorIsCoalescedButEndsComplete) {
  // Fault: every streamed piece copied the whole record into the shared
  // dictionary, which grows with the square of the answer.
  initialize_macro_plan_task("n9");
  std::string expected;
  // Many small pieces in quick succession, the case in which the mirror must not be written for
  // every piece.
  for (int index = 0; index < 200; ++index) {
    const std::string piece = "片" + std::to_string(index);
    expected += piece;
    append_macro_llm_stream("n9", piece);
  }
  // Reads the shared dictionary itself, before the flush, to see what the mirror holds at this
  // moment.
  auto shared = runtime::get_shared_state()->get(macro_plan_progress_shared_key("n9"));
  ASSERT_TRUE(shared);
  // Shorter than the full text means that some pieces have not been mirrored yet.
  EXPECT_LT((*shared)["llm_stream_text"].get<std::string>().size(), expected.size());
  // Writes out what is still held back; without this call the tail of the stream would be missing
  // from the mirror.
  flush_macro_plan_mirror("n9");
  EXPECT_EQ(get_macro_plan_progress("n9")["llm_stream_text"], expected);
  // Streamed text alone makes no result: ready stays false until a plan is stored.
  EXPECT_EQ(get_macro_plan_result("n9"),
            Json({{"ready", false}, {"result", nullptr}, {"error", nullptr}}));
}

}  // namespace
}  // namespace vellumor::application
