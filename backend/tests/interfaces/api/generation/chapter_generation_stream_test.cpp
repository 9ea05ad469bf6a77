// The chapter-writing streams with interface fakes for the workflow, the
// hosted-writing service and the invocation layer.

#include "interfaces/api/generation/chapter_generation_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/ports/analysis_services.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/response.h"

namespace vellumor::interfaces {
namespace {

using Json = nlohmann::ordered_json;
using application::ports::ChapterStreamRequest;
using application::ports::StreamEventSink;

// Keeps every "data:" frame as JSON.
class RecordingSink : public http::EventSink {
 public:
  // Accepts one whole frame per call and answers true, so a producer never sees this client leave.
  // The two checks are non-fatal, so a malformed frame still goes on to the parse, which throws if
  // the rest is not JSON.
  bool write(std::string_view bytes) override {
    std::string text(bytes);
    EXPECT_EQ(text.rfind("data: ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << text;
    // Cuts the 6-character prefix and the 2 closing newlines, 8 characters in all. Two frames sent
    // in one write would leave a second prefix in the middle and fail the parse.
    frames.push_back(Json::parse(text.substr(6, text.size() - 8)));
    return true;
  }
  // LeavingSink inherits this answer, so there the return value of write is the one sign that the
  // client has left.
  bool is_open() const override { return true; }
  std::vector<Json> frames;
  // Bound to this object, so the virtual write of a subclass receives the frames as well.
  streaming::SseWriter out{*this};  // what the stream producers write to
};

// A workflow that answers a fixed bundle and streams two phases and "done".
class FakeWorkflow : public application::ports::AutoNovelGenerationWorkflow {
 public:
  Json prepare_chapter_generation(const std::string&, int, const std::string&,
                                  const std::optional<Json>&, bool) override {
    // Counts the calls, so a test can tell the review path, which needs the bundle, from the
    // direct one, which must leave this at 0.
    ++prepared;
    // The blank voice_anchors must end up as an empty voice_block, and with no storyline or
    // tension key the planning section can hold the style block alone.
    return Json{{"context", "前情"}, {"style_summary", "冷峻"}, {"voice_anchors", "  "}};
  }
  int target_words_per_chapter(const std::string&) override { return 3200; }
  void generate_chapter_stream(const ChapterStreamRequest& request,
                               const StreamEventSink& emit) override {
    ++streamed;
    seen = request;
    for (const Json& event : direct_frames()) {
      if (!emit(event)) return;
    }
  }
  std::string suggest_outline(const std::string&, int) override { return ""; }
  void set_genre(const std::optional<std::string>&) override {}
  Json build_fallback_chapter_bundle(const std::string&, int, const std::string&,
                                     const std::optional<Json>&, int) override {
    return Json::object();
  }
  application::ports::ChapterPrompt build_chapter_prompt(
      const application::ports::ChapterPromptRequest&) override {
    return {};
  }
  Json generate_chapter(const std::string&, int, const std::string&, const std::optional<Json>&,
                        bool) override {
    return Json::object();
  }
  Json post_process_generated_chapter(const std::string&, int, const std::string&,
                                      const std::string&, const std::optional<Json>&) override {
    return Json::object();
  }

  static std::vector<Json> direct_frames() {
    return {Json{{"type", "phase"}, {"phase", "planning"}},
            Json{{"type", "chunk"}, {"text", "雨夜，"}, {"stage", "prose"}},
            Json{{"type", "done"}, {"content", "雨夜，他出城。"}, {"beats", Json::array()}}};
  }

  int prepared = 0;
  int streamed = 0;
  ChapterStreamRequest seen;
};

// Records the create body and answers what the invocation layer answers
// under a pre-call review policy.
struct FakeOpener {
  // The callbacks capture this, so the FakeOpener has to outlive the opener it returns. Each call
  // gives a separate opener writing to the same counters, which lets a test replace one callback
  // and keep the other.
  ReviewedSessionOpener opener() {
    return ReviewedSessionOpener{
        .ensure_contract = [this] { ++ensured; },
        .create_invocation =
            [this](const Json& body) {
              bodies.push_back(body);
              // The id and status sit inside session while next_action is at the top level; the
              // stream has to flatten them into session_id, status and next_action of one frame.
              return Json{{"session", {{"id", "s-1"}, {"status", "awaiting_pre_call_review"}}},
                          {"next_action", "pre_call_review_required"}};
            },
    };
  }
  int ensured = 0;
  std::vector<Json> bodies;
};

// The template and the hero value act as markers: the review path must keep the value out of the
// create body, the direct path must hand both to the workflow.
ChapterStreamRequest chapter_request(std::optional<std::string> guidance = std::nullopt) {
  ChapterStreamRequest request;
  request.novel_id = "n1";
  request.chapter_number = 4;
  request.outline = "雨夜出城";
  request.regeneration_guidance = std::move(guidance);
  request.script_prompt_template = "{{hero}}";
  request.prompt_variables = Json{{"hero", "林舟"}};
  return request;
}

TEST(ChapterGenerationStreamTest, PreCallReviewPoliciesSendOneApprovalFrameAndCallNoModel) {
  for (const char* policy : {"FULL_INTERACTIVE", "REVIEW_BEFORE_CALL", "AUTOPILOT_PAUSE"}) {
    auto workflow = std::make_shared<FakeWorkflow>();
    FakeOpener fake;
    RecordingSink sink;
    stream_generate_chapter(sink.out, workflow, chapter_request(), policy, fake.opener());

    ASSERT_EQ(sink.frames.size(), 1u) << policy;
    // ordered_json compares objects in key order, so the order of the fields is pinned along with
    // their values.
    EXPECT_EQ(sink.frames[0], (Json{{"type", "approval_required"},
                                    {"session_id", "s-1"},
                                    {"status", "awaiting_pre_call_review"},
                                    {"next_action", "pre_call_review_required"}}))
        << policy;
    EXPECT_EQ(workflow->streamed, 0) << policy;
    EXPECT_EQ(workflow->prepared, 1) << policy;
    EXPECT_EQ(fake.ensured, 1) << policy;

    ASSERT_EQ(fake.bodies.size(), 1u);
    const Json& body = fake.bodies[0];
    EXPECT_EQ(body["operation"], "chapter.generate");
    EXPECT_EQ(body["node_key"], "chapter-generation-main");
    EXPECT_EQ(body["policy"], policy);
    EXPECT_EQ(body["context"], (Json{{"novel_id", "n1"}, {"chapter_number", 4}}));
    EXPECT_EQ(body["metadata"],
              (Json{{"source", "generate_chapter_stream"}, {"regeneration", false}}));
    const Json& variables = body["variables"];
    // Sixteen is the full key set of the variable snapshot, so an added or dropped variable fails
    // here as well.
    EXPECT_EQ(variables.size(), 16u) << variables.dump();
    EXPECT_EQ(variables["outline"], "雨夜出城");
    EXPECT_EQ(variables["context"], "前情");
    EXPECT_EQ(variables["planning_section"],
              "【风格约束】\n冷峻\n\n以上约束须与本章大纲及后文 Bible/摘要一致；不得与之矛盾。\n");
    EXPECT_EQ(variables["voice_block"], "");
    EXPECT_NE(variables["length_rule"].get<std::string>().find("本章目标约 3200 字"),
              std::string::npos);
    // The author's templates and values never reach the session.
    EXPECT_EQ(body.dump().find("林舟"), std::string::npos);
  }
}

TEST(ChapterGenerationStreamTest, RegenerationFlagFollowsVisibleGuidance) {
  // Blank guidance counts as none: a space, tab and newline give false, while leading spaces
  // before real text still give true.
  const struct {
    std::optional<std::string> guidance;
    bool regeneration;
  } kCases[] = {{std::nullopt, false}, {" \t\n", false}, {"  节奏更快", true}};
  for (const auto& c : kCases) {
    FakeOpener fake;
    RecordingSink sink;
    stream_generate_chapter(sink.out, std::make_shared<FakeWorkflow>(), chapter_request(c.guidance),
                            "FULL_INTERACTIVE", fake.opener());
    ASSERT_EQ(fake.bodies.size(), 1u);
    EXPECT_EQ(fake.bodies[0]["metadata"]["regeneration"], c.regeneration)
        << c.guidance.value_or("<none>");
  }
}

TEST(ChapterGenerationStreamTest, OtherPoliciesStreamTheWorkflowFramesUnchanged) {
  // The unset policy stands beside the three named ones because it has to take the same direct
  // path, without opening a session.
  for (const std::optional<std::string>& policy :
       {std::optional<std::string>(), std::optional<std::string>("DIRECT"),
        std::optional<std::string>("REVIEW_AFTER_CALL"),
        std::optional<std::string>("INTERACTIVE_WHEN_AVAILABLE")}) {
    auto workflow = std::make_shared<FakeWorkflow>();
    FakeOpener fake;
    RecordingSink sink;
    stream_generate_chapter(sink.out, workflow, chapter_request(), policy, fake.opener());
    EXPECT_EQ(sink.frames, FakeWorkflow::direct_frames()) << policy.value_or("<none>");
    EXPECT_TRUE(fake.bodies.empty());
    EXPECT_EQ(workflow->prepared, 0);
    // The author's templates reach the workflow as given.
    EXPECT_EQ(workflow->seen.script_prompt_template, "{{hero}}");
    EXPECT_EQ(workflow->seen.prompt_variables, (Json{{"hero", "林舟"}}));
  }
}

TEST(ChapterGenerationStreamTest, EveryFailureIsOneErrorFrame) {
  struct Case {
    const char* label;
    // Changes the opener just before the stream starts, replacing one callback so that the failure
    // comes from a known step.
    std::function<void(FakeOpener&, ReviewedSessionOpener&)> break_it;
    const char* message;
  };
  const Case kCases[] = {
      {"refused by the invocation layer",
       [](FakeOpener&, ReviewedSessionOpener& opener) {
         // An HttpError reaches the client with its status in front, so 409 and the detail become
         // "409: prompt assembly failed".
         opener.create_invocation = [](const Json&) -> Json {
           throw http::HttpError(409, "prompt assembly failed");
         };
       },
       "409: prompt assembly failed"},
      {"node not published",
       [](FakeOpener&, ReviewedSessionOpener& opener) {
         // A std::runtime_error carries no status, so its what() text becomes the message as it
         // stands.
         opener.ensure_contract = [] {
           throw std::runtime_error("Vellumor 节点未发布: chapter-generation-main");
         };
       },
       "Vellumor 节点未发布: chapter-generation-main"},
  };
  for (const auto& c : kCases) {
    FakeOpener fake;
    auto opener = fake.opener();
    c.break_it(fake, opener);
    RecordingSink sink;
    stream_generate_chapter(sink.out, std::make_shared<FakeWorkflow>(), chapter_request(),
                            "FULL_INTERACTIVE", opener);
    ASSERT_EQ(sink.frames.size(), 1u) << c.label;
    EXPECT_EQ(sink.frames[0], (Json{{"type", "error"}, {"message", c.message}})) << c.label;
  }

  // Without a workflow both streams say so in one frame, on every path.
  for (const char* policy : {"FULL_INTERACTIVE", "DIRECT"}) {
    FakeOpener fake;
    RecordingSink sink;
    // Both policies are tried because each uses the workflow for something different: the review
    // path to prepare the bundle, the direct path to stream.
    stream_generate_chapter(sink.out, nullptr, chapter_request(), policy, fake.opener());
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], (Json{{"type", "error"}, {"message", kChapterWorkflowUnavailable}}));
  }
  RecordingSink hosted;
  stream_hosted_write(hosted.out, nullptr, "n1", 1, 3, true, true);
  ASSERT_EQ(hosted.frames.size(), 1u);
  EXPECT_EQ(hosted.frames[0], (Json{{"type", "error"}, {"message", kChapterWorkflowUnavailable}}));
}

// A hosted write whose client leaves after the first frame: the service is
// told to stop and nothing more is written.
TEST(ChapterGenerationStreamTest, HostedWriteFramesPassUnchangedUntilTheClientLeaves) {
  class FakeHostedWrite : public application::ports::HostedWriteService {
   public:
    // Walks the chapters from first to last inclusive and learns from each emit whether to go on.
    // session_done is sent only when no chapter frame was refused.
    void stream_hosted_write(const std::string& novel_id, int from, int to, bool, bool,
                             const StreamEventSink& emit) override {
      for (int chapter = from; chapter <= to; ++chapter) {
        if (!emit(Json{{"type", "chapter_start"}, {"chapter", chapter}})) {
          stopped_at = chapter;
          return;
        }
      }
      emit(Json{{"type", "session_done"}, {"novel_id", novel_id}});
    }
    int stopped_at = 0;
  };
  class LeavingSink : public RecordingSink {
   public:
    bool write(std::string_view bytes) override {
      // The base write runs first, so the refused frame is recorded too. The first frame makes the
      // size 1 and gets true, the second makes it 2 and gets false.
      return RecordingSink::write(bytes) && frames.size() < 2;
    }
  };
  auto service = std::make_shared<FakeHostedWrite>();
  LeavingSink sink;
  stream_hosted_write(sink.out, service, "n1", 1, 5, true, true);
  // Chapter 1 passes, chapter 2 is recorded but refused, and the loop ends there: chapters 3 to 5
  // and session_done never appear, which gives 2 frames and stopped_at 2.
  EXPECT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0], (Json{{"type", "chapter_start"}, {"chapter", 1}}));
  EXPECT_EQ(service->stopped_at, 2);
}

}  // namespace
}  // namespace vellumor::interfaces
