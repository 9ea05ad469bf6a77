// The audit's voice rewrite loop over a real SQLite file, with a scripted
// voice scorer and helper invoker: how many rewrites run, what is stored and
// what each request asks for.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/analysis/voice_drift_service.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/autopilot_checks.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "support/port_stubs.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;

// Answers the scores in order, the last one repeating.
class ScriptedVoice final : public vellumor::testing::VoiceDriftStub {
 public:
  // Held as Json rather than double so that a script can also answer a score that is not a number;
  // such a score raises no drift alert.
  std::vector<Json> similarities;
  std::size_t calls = 0;
  Json score_chapter(const std::string&, int, const std::string&,
                     const std::optional<std::string>&) override {
    // Must hold at least one score before the first call: with an empty list size() - 1 wraps
    // round and at() throws. A single {0.5} answers 0.5 to every call.
    const Json similarity = similarities.at(std::min(calls, similarities.size() - 1));
    ++calls;
    // The alert limit of 0.75 lies above the 0.68 at which the loop rewrites, so a score such as
    // 0.7 raises the alert and still needs no rewrite.
    return Json{{"drift_alert", similarity.is_number() && similarity.get<double>() < 0.75},
                {"similarity_score", similarity}};
  }
};

// Records each request and answers from a list, the last answer repeating, so a test can count the
// rewrites and read what they asked for.
class ScriptedRewrites final : public application::ports::AutopilotHelperInvoker {
 public:
  std::vector<std::string> answers;
  std::vector<application::ports::AutopilotHelperRequest> requests;
  std::string invoke_text(const application::ports::AutopilotHelperRequest& request) override {
    // Stored before the answer is picked, because size() - 1 is then the index of the current
    // call: the first request takes answers[0].
    requests.push_back(request);
    return answers.at(std::min(requests.size() - 1, answers.size() - 1));
  }
};

// Holds one completed chapter, c1 of book v1, and a host whose scorer and rewriter are the
// scripted objects below. Tests set the scripts first, run the loop, then compare its return value
// with the rows in the database.
class AutopilotVoiceLoopTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("v1", "running");
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES ('c1', 'v1', "
        "1, '', "
        "'原文。', 'completed')",
        nlohmann::json::array());
    connection.commit();
    host = make_host(voice);
  }
  // Takes the scorer as a parameter so that a test can build a second host around the real voice
  // service while keeping the same scripted rewriter.
  std::unique_ptr<DaemonHost> make_host(
      std::shared_ptr<application::ports::VoiceDriftService> scorer) {
    DaemonDependencies deps;
    deps.voice_drift_service = std::move(scorer);
    deps.llm_service = nullptr;
    // Hands out the shared object rather than a new one, so the requests made through the host
    // stay readable in the test.
    deps.helper_invoker_factory = [this] { return rewrites; };
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
    // Stands in for the queue's writer and applies statements at once, so stored() sees a rewrite
    // as soon as the loop returns. Other command types are refused with false.
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      if (type != "execute_sql" && type != "execute_sql_txn_batch") return false;
      auto& writer = db_->get_connection();
      // A single statement is wrapped in an array so that both command types share one loop. The
      // conditional yields a temporary, which the range-for keeps alive until the loop ends.
      for (const auto& operation :
           type == "execute_sql" ? nlohmann::json::array({payload}) : payload["operations"]) {
        writer.execute(operation["sql"].get<std::string>(), operation["params"]);
      }
      // One commit after the loop covers a whole batch.
      writer.commit();
      return true;
    };
    return std::make_unique<DaemonHost>(deps, io);
  }
  // Dereferences the row without a check, so chapter c1 must exist; the tests change its content
  // but do not delete it.
  std::string stored() {
    return (*db_->fetch_one("SELECT content FROM chapters WHERE id = 'c1'",
                            nlohmann::json::array()))["content"];
  }
  domain::Novel novel() {
    domain::Novel made(domain::NovelId("v1"), "书", "作者", 10);
    made.autopilot_status = domain::AutopilotStatus::kRunning;
    return made;
  }

  std::shared_ptr<ScriptedVoice> voice = std::make_shared<ScriptedVoice>();
  std::shared_ptr<ScriptedRewrites> rewrites = std::make_shared<ScriptedRewrites>();
  std::unique_ptr<DaemonHost> host;
};

TEST_F(AutopilotVoiceLoopTest,
       RewritesStopAtThreeAtAnUnchangedOrStructuredAnswerAndAtAPassingScore) {
  struct Case {
    const char* name;
    // The score of the original text, passed in by the caller; later_scores are what the scorer
    // answers once a rewrite is in place.
    double pre_score;
    std::vector<Json> later_scores;
    std::vector<std::string> answers;
    std::size_t rewrites;
    std::string text;
    std::string kept;  // the replaced texts kept as the chapter's versions, oldest first
  };
  // The first and third rows fix the boundary: exactly 0.68 passes and asks for nothing, while
  // 0.6799 asks for one rewrite. The fourth answer in the second row is there to show that it is
  // not requested even though the score still fails.
  const std::vector<Case> cases = {
      {"0.68 is kept", 0.68, {0.5}, {"改写一。"}, 0, "原文。", ""},
      {"three rewrites at most",
       0.5,
       {0.5},
       {"改写一。", "改写二。", "改写三。", "改写四。"},
       3,
       "改写三。",
       "原文。|改写一。|改写二。"},
      {"a passing score ends the loop",
       0.6799,
       {0.9},
       {"改写一。", "改写二。"},
       1,
       "改写一。",
       "原文。"},
      {"an unchanged answer ends the loop", 0.5, {0.5}, {"  原文。 "}, 1, "原文。", ""},
      {"a JSON answer is no rewrite", 0.5, {0.5}, {R"({"content": "整章"})"}, 1, "原文。", ""},
      {"an empty answer is no rewrite", 0.5, {0.5}, {""}, 1, "原文。", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& connection = db_->get_connection();
    // All rows share one database and one pair of scripts, so the text, the kept versions, the
    // score position and the recorded requests must go back to the start, or a row would see what
    // the row before it left.
    connection.execute("UPDATE chapters SET content = '原文。' WHERE id = 'c1'",
                       nlohmann::json::array());
    connection.execute("DELETE FROM chapter_drafts", nlohmann::json::array());
    connection.commit();
    voice->similarities = c.later_scores;
    voice->calls = 0;
    rewrites->answers = c.answers;
    rewrites->requests.clear();
    domain::Novel book = novel();
    const auto [text, score] =
        apply_voice_rewrite_loop(*host, book, 1, "", "原文。",
                                 Json{{"drift_alert", true}, {"similarity_score", c.pre_score}});
    // Counts requests, not accepted texts: the unchanged, JSON and empty answers each cost one
    // request although the chapter keeps its text.
    EXPECT_EQ(rewrites->requests.size(), c.rewrites);
    EXPECT_EQ(text, c.text);
    // The returned text and the stored one must agree, since the caller goes on with the returned
    // text.
    EXPECT_EQ(stored(), c.text);
    // Joins the versions with a bar in insertion order. After three rewrites that is the original,
    // the first and the second; the third is the chapter's current text and so is not among them.
    std::string kept;
    for (const auto& version :
         db_->fetch_all("SELECT content, source FROM chapter_drafts WHERE chapter_id = 'c1' "
                        "ORDER BY rowid",
                        nlohmann::json::array())) {
      EXPECT_EQ(version["source"], "autopilot_rewrite");
      kept += (kept.empty() ? "" : "|") + version["content"].get<std::string>();
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(AutopilotVoiceLoopTest, TheRewriteRequestCarriesItsVariablesAndTokenCap) {
  voice->similarities = {0.9};
  rewrites->answers = {"改写。"};
  domain::Novel book = novel();
  apply_voice_rewrite_loop(*host, book, 1, "", "原文。",
                           Json{{"drift_alert", true}, {"similarity_score", 0.61234}});
  ASSERT_EQ(rewrites->requests.size(), 1u);
  const auto& request = rewrites->requests[0];
  EXPECT_EQ(request.operation, "autopilot.voice.rewrite");
  EXPECT_EQ(request.node_key, "voice-rewrite");
  EXPECT_EQ(request.stage, "audit");
  EXPECT_EQ(request.config["max_tokens"], 4096);
  EXPECT_EQ(request.config["temperature"], 0.35);
  const Json& variables = request.explicit_variables;
  // Variables are text by the time they reach the request: the score 0.61234 is cut to four
  // decimals, and the attempt number counts from 1.
  EXPECT_EQ(variables["similarity_score"], "0.6123");
  EXPECT_EQ(variables["threshold"], "0.68");
  EXPECT_EQ(variables["attempt"], "1");
  // The outline and the anchor block carry a full fallback sentence when there is nothing to put
  // in them, so the prompt has no blank section.
  EXPECT_EQ(variables["outline"], "无单独大纲，必须严格保留现有剧情事实。");
  EXPECT_EQ(variables["anchor_block"], "无额外角色声线锚点。");
  EXPECT_EQ(variables["content"], "原文。");
  EXPECT_EQ(request.metadata["source"], "daemon_host.voice_rewrite");
}

// The rewrite's style summary comes from the fingerprint the book's voice
// service measures against, read from the real store.
TEST_F(AutopilotVoiceLoopTest, TheRewriteStyleSummaryReadsTheBooksVoiceFingerprint) {
  persistence::SqliteChapterStyleScoreRepository scores(*db_);
  persistence::SqliteVoiceFingerprintRepository fingerprints(*db_);
  auto service = std::make_shared<application::VoiceDriftServiceImpl>(scores, fingerprints);
  // The fixture's own host measures with the scripted scorer, so a second one is needed to reach
  // the stored fingerprints.
  auto real_host = make_host(service);
  struct Case {
    const char* name;
    const char* fingerprint_row;  // an insert, or empty for a book without one
    std::string style;
  };
  // The order matters because inserted rows stay: the first case needs an empty table, and the
  // third finds the other book's fingerprint still there and must pick its own. A density of 0.05
  // is worded as 5.0% and a length of 20 as 20字.
  const std::vector<Case> cases = {
      {"no fingerprint stored", "", "暂无明确统计摘要，优先保持既有作者语气与句式节奏。"},
      {"another book's fingerprint", "('f2', 'other', NULL, 0.05, 20, 30, 12)",
       "暂无明确统计摘要，优先保持既有作者语气与句式节奏。"},
      {"the book's fingerprint", "('f1', 'v1', NULL, 0.05, 20, 30, 12)",
       "- 形容词密度：5.0%（适度修饰，平衡叙事）\n- 平均句长：20字（长短结合，节奏适中）"},
  };
  add_novel("other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.fingerprint_row != '\0') {
      auto& connection = db_->get_connection();
      connection.execute(
          std::string(
              "INSERT INTO voice_fingerprint (fingerprint_id, novel_id, pov_character_id, "
              "adjective_density, avg_sentence_length, sentence_count, sample_count) VALUES ") +
              c.fingerprint_row,
          nlohmann::json::array());
      connection.commit();
    }
    // An unchanged answer ends the loop before any score is stored.
    rewrites->answers = {"原文。"};
    // Without this, requests[0] below would still be the first case's request.
    rewrites->requests.clear();
    domain::Novel book = novel();
    apply_voice_rewrite_loop(*real_host, book, 1, "", "原文。",
                             Json{{"drift_alert", true}, {"similarity_score", 0.5}});
    ASSERT_FALSE(rewrites->requests.empty());
    EXPECT_EQ(rewrites->requests[0].explicit_variables["style_fingerprint"], c.style);
  }
}

}  // namespace
}  // namespace vellumor::engine::autopilot
