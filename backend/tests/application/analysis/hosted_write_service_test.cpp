/*
 * Tests writing a range of chapters in one streamed run. A scripted workflow supplies outlines and
 * prose, the real chapter service stores the text, and a callback notes which chapters were sent
 * on for a digest. Each frame passes through a sink whose return value tells the run whether to go
 * on. Tests therefore compare three things: the order of frames, what the store holds afterwards,
 * and the digest list. A failed save still lets the run reach session_done, while an error frame
 * ends it at once.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/analysis/hosted_write_service.h"
#include "application/novels/manuscript_fixture.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// Streams "phase", one "chunk" and "done" with a scripted text per chapter;
// a chapter scripted as "<error>" streams one "error" frame instead.
class ScriptedWorkflow final : public ports::AutoNovelGenerationWorkflow {
 public:
  // Keyed by chapter number. A chapter that is not listed streams empty text, because the lookup
  // below creates an empty entry for it.
  explicit ScriptedWorkflow(std::map<int, std::string> texts) : texts_(std::move(texts)) {}

  void set_genre(const std::optional<std::string>&) override {}
  Json build_fallback_chapter_bundle(const std::string&, int, const std::string&,
                                     const std::optional<Json>&, int) override {
    return Json::object();
  }
  ports::ChapterPrompt build_chapter_prompt(const ports::ChapterPromptRequest&) override {
    return {};
  }
  Json generate_chapter(const std::string&, int, const std::string&, const std::optional<Json>&,
                        bool) override {
    // Throws so that a run using the non-streaming call could not pass unnoticed.
    throw std::logic_error("not used");
  }
  Json post_process_generated_chapter(const std::string&, int, const std::string&,
                                      const std::string&, const std::optional<Json>&) override {
    return Json::object();
  }
  Json prepare_chapter_generation(const std::string&, int, const std::string&,
                                  const std::optional<Json>&, bool) override {
    return Json::object();
  }
  int target_words_per_chapter(const std::string&) override { return 2500; }

  void generate_chapter_stream(const ports::ChapterStreamRequest& request,
                               const ports::StreamEventSink& emit) override {
    // Noted before the text is looked up, so chapters that end in an error are counted as well.
    // Its size tells how many chapters reached generation.
    outlines.push_back(request.outline);
    const std::string text = texts_[request.chapter_number];
    if (text == "<error>") {
      // No "done" follows, so the service has to recognise the error frame itself as the end.
      emit(Json{{"type", "error"}, {"message", "模型返回空内容"}});
      return;
    }
    // A false return means the reader has gone. Stopping here leaves out "done", without which the
    // chapter must not be stored.
    if (!emit(Json{{"type", "phase"}, {"phase", "prose"}})) return;
    if (!emit(Json{{"type", "chunk"}, {"text", text}, {"stage", "prose"}})) return;
    emit(Json{{"type", "done"}, {"content", text}});
  }
  std::string suggest_outline(const std::string&, int chapter_number) override {
    if (outline_throws) throw std::runtime_error("outline failed");
    return "1. 第" + std::to_string(chapter_number) + "章要点";
  }

  // Set by a test to make the outline suggestion fail while the prose still streams.
  bool outline_throws = false;
  std::vector<std::string> outlines;

 private:
  std::map<int, std::string> texts_;
};

class HostedWriteServiceTest : public ManuscriptTest {
 protected:
  // What one run left behind: frames in the order they were sent, and each digest start as novel
  // id and chapter number.
  struct Run {
    std::vector<Json> frames;
    std::vector<std::pair<std::string, int>> digests;
    // Joins the frame types with commas, so a whole run can be compared as one string and a
    // missing or extra frame shows at once.
    std::string types() const {
      std::string out;
      for (const auto& frame : frames)
        out += (out.empty() ? "" : ",") + frame["type"].get<std::string>();
      return out;
    }
  };

  // Runs the range on book "b1" with fresh services over the test's store. The sink records a
  // frame first and answers false once client_leaves_after frames are held, so a limit of 4 still
  // records the fourth. The default of 1000 is beyond what these runs send.
  Run run(std::shared_ptr<ScriptedWorkflow> workflow, int from, int to, bool auto_save = true,
          bool auto_outline = true, std::size_t client_leaves_after = 1000) {
    Run result;
    auto chapters = chapter_service();
    auto novels = novel_service();
    HostedWriteServiceImpl service(std::move(workflow), chapters, &novels,
                                   [&result](const std::string& novel_id, int number) {
                                     result.digests.emplace_back(novel_id, number);
                                   });
    service.stream_hosted_write("b1", from, to, auto_save, auto_outline, [&](const Json& event) {
      result.frames.push_back(event);
      return result.frames.size() < client_leaves_after;
    });
    return result;
  }

  // A marker for an absent chapter, since an empty string is a valid stored content and the
  // blank-content test depends on the difference.
  std::string stored(int number) {
    const auto chapter = chapter_service().get_chapter_by_novel_and_number("b1", number);
    return chapter ? chapter->content : "<missing>";
  }
};

// Follows the full sequence for one chapter: the service frames the run and the chapter, and the
// workflow's own three frames pass through between outline and saved.
TEST_F(HostedWriteServiceTest, OneChapterStreamsStoresAndStartsItsDigest) {
  create("b1");
  add_chapters("b1", 1, {"旧文"});
  const auto workflow =
      std::make_shared<ScriptedWorkflow>(std::map<int, std::string>{{1, "新的一章。"}});
  const auto result = run(workflow, 1, 1);
  EXPECT_EQ(result.types(), "session,chapter_start,outline,phase,chunk,done,saved,session_done");
  // The frames are ordered JSON, whose objects compare equal only with their keys in the same
  // order, so this fixes the key order as well as the values.
  EXPECT_EQ(result.frames[0], (Json{{"type", "session"},
                                    {"novel_id", "b1"},
                                    {"from_chapter", 1},
                                    {"to_chapter", 1},
                                    {"total", 1}}));
  EXPECT_EQ(result.frames[1],
            (Json{{"type", "chapter_start"}, {"chapter", 1}, {"index", 1}, {"total", 1}}));
  EXPECT_EQ(result.frames[2],
            (Json{{"type", "outline"}, {"chapter", 1}, {"text", "1. 第1章要点"}}));
  // The workflow's chunk carries no chapter number; the service adds it on the way through.
  EXPECT_EQ(result.frames[4]["chapter"], 1);
  // No "created" key, because the chapter already existed and was only updated.
  EXPECT_EQ(result.frames[6], (Json{{"type", "saved"}, {"chapter", 1}, {"ok", true}}));
  EXPECT_EQ(stored(1), "新的一章。");
  EXPECT_EQ(result.digests, (std::vector<std::pair<std::string, int>>{{"b1", 1}}));
}

// Turning off auto_save drops the saved frame and the digest. Turning off auto_outline keeps the
// outline frame but fills it without asking the workflow.
TEST_F(HostedWriteServiceTest, WithoutAutoSaveNothingIsStoredOrDigested) {
  create("b1");
  add_chapters("b1", 1, {"旧文"});
  const auto workflow =
      std::make_shared<ScriptedWorkflow>(std::map<int, std::string>{{1, "新的一章。"}});
  const auto result = run(workflow, 1, 1, /*auto_save=*/false, /*auto_outline=*/false);
  EXPECT_EQ(result.types(), "session,chapter_start,outline,phase,chunk,done,session_done");
  EXPECT_EQ(stored(1), "旧文");
  EXPECT_TRUE(result.digests.empty());
  // Without the model outline the template names the stored chapter.
  EXPECT_EQ(workflow->outlines[0],
            "【托管】章1\n\n承接已有正文与设定，推进本章情节与人物；保持人称、时态与全书一致。");
}

// Only chapter 1 exists. Chapter 2 is next in order and gets created; chapter 4 would leave out
// chapter 3 and is refused.
TEST_F(HostedWriteServiceTest, MissingChaptersAreCreatedInOrderAndAGapIsRefused) {
  create("b1");
  add_chapters("b1", 1);
  auto workflow = std::make_shared<ScriptedWorkflow>(
      std::map<int, std::string>{{2, "第二章。"}, {4, "第四章。"}});
  // The failed suggestion must not stop the run: it falls back to the template outline.
  workflow->outline_throws = true;
  auto result = run(workflow, 2, 2);
  EXPECT_EQ(result.frames[6],
            (Json{{"type", "saved"}, {"chapter", 2}, {"ok", true}, {"created", true}}));
  EXPECT_EQ(stored(2), "第二章。");
  // The new id is built from the book id and the chapter number.
  EXPECT_EQ(chapter_service().get_chapter_by_novel_and_number("b1", 2)->id, "chapter-b1-2");
  // The outline suggestion failed: the template with the default title.
  EXPECT_EQ(workflow->outlines[0].rfind("【托管】第2章\n\n", 0), 0u) << workflow->outlines[0];

  result = run(workflow, 4, 4);
  // A reference into result.frames, valid only as long as result is not assigned again.
  const Json& saved = result.frames[6];
  EXPECT_EQ(saved["ok"], false);
  EXPECT_EQ(saved["message"].get<std::string>().rfind("创建章节失败: ", 0), 0u) << saved.dump();
  // A failed save is reported in its own frame and the session still closes normally.
  EXPECT_EQ(result.frames.back()["type"], "session_done");
  EXPECT_EQ(stored(4), "<missing>");
  EXPECT_TRUE(result.digests.empty());
}

// Chapter 1 completes and is saved, chapter 2 fails after its outline, and chapter 3 is never
// begun.
TEST_F(HostedWriteServiceTest, AnErrorInTheSecondOfThreeChaptersEndsTheRun) {
  create("b1");
  add_chapters("b1", 3);
  const auto workflow = std::make_shared<ScriptedWorkflow>(
      std::map<int, std::string>{{1, "一。"}, {2, "<error>"}, {3, "三。"}});
  const auto result = run(workflow, 1, 3);
  EXPECT_EQ(result.types(),
            "session,chapter_start,outline,phase,chunk,done,saved,chapter_start,outline,error");
  // The service appends the chapter number to the workflow's error frame. Being the last frame, it
  // also shows that no session_done follows.
  EXPECT_EQ(result.frames.back(),
            (Json{{"type", "error"}, {"message", "模型返回空内容"}, {"chapter", 2}}));
  // Still the text the fixture put in, and only two outlines reached the workflow.
  EXPECT_EQ(stored(3), "第3章正文");
  EXPECT_EQ(workflow->outlines.size(), 2u);
}

// Empty text overwrites the chapter and reports ok, but there is nothing in it to digest.
TEST_F(HostedWriteServiceTest, BlankContentIsStoredButNotDigested) {
  create("b1");
  add_chapters("b1", 1);
  const auto workflow = std::make_shared<ScriptedWorkflow>(std::map<int, std::string>{{1, ""}});
  const auto result = run(workflow, 1, 1);
  EXPECT_EQ(result.frames[6]["ok"], true);
  EXPECT_EQ(stored(1), "");
  EXPECT_TRUE(result.digests.empty());
}

TEST_F(HostedWriteServiceTest, TheRunStopsWhenTheClientLeavesAndBadInputAnswersOneFrame) {
  create("b1");
  add_chapters("b1", 2);
  const auto workflow =
      std::make_shared<ScriptedWorkflow>(std::map<int, std::string>{{1, "一。"}, {2, "二。"}});
  // The fourth frame, "phase", gets false as its answer. The workflow then sends neither chunk nor
  // done, and the old text must survive.
  const auto gone = run(workflow, 1, 2, true, true, /*client_leaves_after=*/4);
  EXPECT_EQ(gone.types(), "session,chapter_start,outline,phase");
  EXPECT_EQ(stored(1), "第1章正文");

  // The range is checked before the session opens, so the error stands alone without a session
  // frame.
  const auto reversed = run(workflow, 3, 2);
  EXPECT_EQ(reversed.frames,
            (std::vector<Json>{Json{{"type", "error"}, {"message", "invalid chapter range"}}}));

  auto chapters = chapter_service();
  // With no workflow, novel service or digest callback, the run has to answer before it uses any
  // of them.
  HostedWriteServiceImpl no_workflow(nullptr, chapters, nullptr, {});
  std::vector<Json> frames;
  no_workflow.stream_hosted_write("b1", 1, 2, true, true, [&frames](const Json& event) {
    frames.push_back(event);
    return true;
  });
  EXPECT_EQ(frames,
            (std::vector<Json>{
                Json{{"type", "error"}, {"message", "章节生成工作流尚未接入，暂时无法生成章节"}}}));
}

}  // namespace
}  // namespace vellumor::application
