// The streamed beat: its own rules (target words, outline, the live
// whole-chapter snapshot) and, with a fake orchestrator over a real SQLite
// file, the pre-call review pause and a stop in the middle of a beat.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/beat_streaming.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;

// The expected numbers fit a division by 1.3 with the fraction cut off: 16000 / 1.3 is 12307.69,
// giving 12307. Without a cap the answer is 769, the same as a cap of 1000 would give. A cap of 1
// would cut to 0, so the result is held at one word at least.
TEST(AutopilotBeatStreamingTest, TargetWordsFollowTheTokenCap) {
  EXPECT_EQ(beat_target_words(16000), 12307);
  EXPECT_EQ(beat_target_words(std::nullopt), 769);
  EXPECT_EQ(beat_target_words(1), 1);
}

// The chosen line is trimmed on both sides. When each line is blank there is nothing to choose,
// and the text comes back unchanged, not as an empty string.
TEST(AutopilotBeatStreamingTest, TheOutlineIsTheFirstNonBlankLine) {
  EXPECT_EQ(beat_outline("\n  \n  主角夜探古寺  \n第二行"), "主角夜探古寺");
  EXPECT_EQ(beat_outline("只有一行"), "只有一行");
  EXPECT_EQ(beat_outline(" \n \n"), " \n \n");
}

// Trailing white space of the chapter goes before the join, so exactly one blank line separates
// the two parts. If either side is empty no separator is added: an empty chapter gives just the
// beat, and an empty beat just the trimmed chapter.
TEST(AutopilotBeatStreamingTest, TheSnapshotJoinsTheChapterAndTheBeat) {
  EXPECT_EQ(live_chapter_snapshot("前文。  \n", "新的一段"), "前文。\n\n新的一段");
  EXPECT_EQ(live_chapter_snapshot("", "新的一段"), "新的一段");
  EXPECT_EQ(live_chapter_snapshot("前文。 ", ""), "前文。");
}

// Prepares with a fixed status and streams fixed pieces; a piece the
// callback refuses ends the stream as cancelled.
class FakeOrchestrator final : public pipeline::AutopilotInvocationOrchestrator {
 public:
  domain::InvocationSessionStatus prepared_status =
      domain::InvocationSessionStatus::kPromptCompiled;
  std::vector<std::string> pieces;
  // Runs with the piece's index before that piece is handed over, which lets a test change outside
  // state at an exact point of the stream.
  std::function<void(std::size_t)> before_piece;
  // Counts the calls that reached generation, so a test can prove that none did.
  int streams = 0;

  domain::InvocationResult prepare(const pipeline::AutopilotInvocationIntent& intent) override {
    domain::InvocationResult result;
    result.session.id = "s1";
    result.session.operation = intent.operation;
    result.session.node_key = intent.node_key;
    result.session.policy = domain::InvocationPolicy::kAutopilotPause;
    result.session.status = prepared_status;
    return result;
  }
  pipeline::AutopilotInvocationOutcome complete_prepared(const pipeline::AutopilotInvocationIntent&,
                                                         domain::InvocationResult&) override {
    return {};
  }
  pipeline::AutopilotInvocationOutcome generate_prepared_streaming(
      const pipeline::AutopilotInvocationIntent&, domain::InvocationResult&,
      const domain::GenerationConfig&, const pipeline::InvocationChunkCallback& on_chunk) override {
    ++streams;
    std::string whole;
    pipeline::AutopilotInvocationOutcome outcome;
    outcome.status = "completed";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (before_piece) before_piece(i);
      whole += pieces[i];
      // The refused piece is already in the running text by now, but accepted_content stays empty
      // on this path. Text kept after a cancel therefore has to come from what the caller gathered
      // in its callback.
      if (!on_chunk(pieces[i], whole)) {
        outcome.status = "cancelled";
        return outcome;
      }
    }
    outcome.accepted_content = whole;
    return outcome;
  }
};

class AutopilotBeatStreamTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, because the novel row and db_ below depend on it.
    DatabaseTest::SetUp();
    add_novel("b1", "running");
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
    io.push_command = [](std::string_view, const nlohmann::json&) { return true; };
    host = std::make_unique<DaemonHost>(DaemonDependencies{}, io);
    // The stop flag is process-wide state keyed by book id, not part of the host. It is cleared
    // before and after each test so that a stop set by one cannot end the next one's stream.
    runtime::clear_local_novel_stop("b1");
  }
  void TearDown() override { runtime::clear_local_novel_stop("b1"); }

  domain::Novel novel() {
    domain::Novel made(domain::NovelId("b1"), "书", "作者", 10);
    made.autopilot_status = domain::AutopilotStatus::kRunning;
    made.current_stage = domain::NovelStage::kWriting;
    return made;
  }

  pipeline::AutopilotInvocationIntent intent;
  FakeOrchestrator orchestrator;
  std::unique_ptr<DaemonHost> host;
};

// Only the stage moves to paused; the autopilot status stays running. The shared record carries
// the reason and the session id "s1" that prepare() handed out.
TEST_F(AutopilotBeatStreamTest, APreCallReviewPausesTheBookWithoutAStream) {
  orchestrator.prepared_status = domain::InvocationSessionStatus::kAwaitingPreCallReview;
  domain::Novel book = novel();
  const std::string text =
      stream_prepared_beat(*host, book, orchestrator, intent, domain::GenerationConfig(), "前文。");
  EXPECT_EQ(text, "");
  EXPECT_EQ(orchestrator.streams, 0);
  EXPECT_EQ(book.current_stage, domain::NovelStage::kPausedForReview);
  EXPECT_EQ(book.autopilot_status, domain::AutopilotStatus::kRunning);
  const Json record = host->shared_record("b1");
  EXPECT_EQ(record["autopilot_pause_reason"], "awaiting_ai_review");
  EXPECT_EQ(record["requires_ai_review"], true);
  EXPECT_EQ(record["active_invocation_session_id"], "s1");
}

// The stop is set just before index 2 is offered, so the callback sees it with the third piece in
// hand. That piece is dropped, the fourth is never sent, and the first two come back joined.
TEST_F(AutopilotBeatStreamTest, AStopMidBeatKeepsOnlyThePiecesBeforeIt) {
  orchestrator.pieces = {"第一句。", "第二句。", "第三句。", "第四句。"};
  orchestrator.before_piece = [](std::size_t index) {
    if (index == 2) runtime::set_local_novel_stop("b1");
  };
  domain::Novel book = novel();
  const std::string text =
      stream_prepared_beat(*host, book, orchestrator, intent, domain::GenerationConfig(), "前文。");
  EXPECT_EQ(text, "第一句。第二句。");
}

// The fake accepts both pieces as one text, reasoning block included; the answer has that block
// removed. A normal finish leaves the stage at writing.
TEST_F(AutopilotBeatStreamTest, AFinishedBeatAnswersTheAcceptedText) {
  orchestrator.pieces = {"<think>先想</think>", "正文一段。"};
  domain::Novel book = novel();
  EXPECT_EQ(stream_prepared_beat(*host, book, orchestrator, intent, domain::GenerationConfig(), ""),
            "正文一段。");
  EXPECT_EQ(book.current_stage, domain::NovelStage::kWriting);
}

}  // namespace
}  // namespace vellumor::engine::autopilot
