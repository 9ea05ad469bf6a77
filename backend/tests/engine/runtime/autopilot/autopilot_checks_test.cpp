// The audit's rules as tables: voice thresholds and rewrite answers, the
// rewrite token cap, the legacy tension answer and the macro-diagnosis
// trigger; and the timed call's stop and time-out ends.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "engine/runtime/autopilot/audit_stage.h"
#include "engine/runtime/autopilot/autopilot_checks.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/timed_call.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/provider_settings.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;

// The drift alert is held at false, so the similarity alone decides the outcome of each case.
Json score(Json similarity) {
  return Json{{"drift_alert", false}, {"similarity_score", similarity}};
}

// The rewrite limit is strict: 0.68 is not rewritten while 0.6799 is. The warning reaches higher,
// still true at 0.70 and gone at 0.75, so a chapter can be warned about without being rewritten. A
// null or a string counts as no score at all: "0.2" would trip both limits if it were read as a
// number.
TEST(AutopilotChecksTest, VoiceRewriteAndWarningThresholds) {
  struct Case {
    Json similarity;
    bool rewrite;
    bool warning;
  };
  const std::vector<Case> cases = {
      {0.68, false, true},  {0.6799, true, true},    {0.70, false, true},
      {0.75, false, false}, {nullptr, false, false}, {"0.2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.similarity.dump());
    EXPECT_EQ(should_attempt_voice_rewrite(score(c.similarity)), c.rewrite);
    EXPECT_EQ(similarity_below_warning_threshold(similarity_of(score(c.similarity))), c.warning);
  }
  EXPECT_FALSE(should_attempt_voice_rewrite(neutral_voice_score()));
}

// The cap is one and a half tokens per character, held between 4096 and 8192. So 2000 characters
// would give 3000 and are raised to 4096, 4000 give 6000, and 8000 would give 12000 and are cut to
// 8192.
TEST(AutopilotChecksTest, RewriteTokenCapFollowsTheChapterLength) {
  const std::vector<std::pair<std::size_t, int>> cases = {
      {2000, 4096}, {4000, 6000}, {8000, 8192}, {0, 4096}};
  for (const auto& [characters, cap] : cases) {
    std::string text;
    // Each of these characters takes three bytes in UTF-8, so the table also proves that
    // characters are counted. By bytes, the 4000-character case would measure 12000 and hit the
    // upper limit instead of giving 6000.
    for (std::size_t i = 0; i < characters; ++i) text += "字";
    EXPECT_EQ(voice_rewrite_token_cap(text), cap) << characters;
  }
}

// An empty optional means the current text is kept. The comparison is made after trimming, so
// added white space alone is no change. An answer that is one whole JSON object or list is refused
// even if prose sits inside it, and a reasoning block is removed before the rest is judged.
TEST(AutopilotChecksTest, OnlyAChangedProseAnswerIsARewrite) {
  const std::string current = "他推门而入，屋里一片寂静。";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"blank", "  \n ", std::nullopt},
      {"identical once trimmed", "  " + current + "\n", std::nullopt},
      {"one JSON object", R"({"content": "别的正文"})", std::nullopt},
      {"one JSON list", R"(["别的正文"])", std::nullopt},
      {"changed prose", "他轻轻推开门，屋内静得出奇。",
       std::string("他轻轻推开门，屋内静得出奇。")},
      {"reasoning stripped", "<think>想一想</think>他推开门。", std::string("他推开门。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_voice_rewrite(c.answer, current), c.expected);
  }
}

// Leading white space is skipped, then digits are read up to the first other character, so "7/10"
// gives 7. The number is held to 1 through 10: "12" becomes 10 and "0" becomes 1. With no digit at
// the front the answer is the middle value 5, even if one follows later, as in "分数7".
TEST(AutopilotChecksTest, LegacyTensionReadsTheLeadingDigitRun) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"8", 8},    {"12", 10},   {"0", 1},
      {"7/10", 7}, {"八", 5},    {"", 5},
      {" 6分", 6}, {"分数7", 5}, {"5（示例评分：未配置模型时的中性分值。）", 5},
  };
  for (const auto& [answer, expected] : cases)
    EXPECT_EQ(parse_legacy_tension(answer), expected) << answer;
}

// The desk's copy of the anti-AI verdict carries only real advice.
TEST(AutopilotChecksTest, AntiAiVerdictKeepsOnlyRealSuggestions) {
  using Json = nlohmann::ordered_json;
  // Null and blank entries are dropped before the limit of three is applied, and the survivors are
  // trimmed. Of seven entries four are real, so "第四条" is the one cut off.
  const Json report{
      {"metrics", {{"overall_assessment", "严重"}, {"severity_score", 19.5}}},
      {"recommendations",
       {"", "  ", nullptr, " 删去套话式比喻 ", "减少感悟式总结", "换掉排比", "第四条"}}};
  EXPECT_EQ(anti_ai_verdict(report),
            (Json{{"assessment", "严重"},
                  {"severity_score", 19.5},
                  {"suggestions", {"删去套话式比喻", "减少感悟式总结", "换掉排比"}}}));
  // With no real advice the suggestions are an empty array, not null, while a missing severity
  // score does become null. A report that is not an object gives null as a whole.
  const Json silent{{"metrics", {{"overall_assessment", "严重"}}}, {"recommendations", {""}}};
  EXPECT_EQ(anti_ai_verdict(silent)["suggestions"], Json::array());
  EXPECT_TRUE(anti_ai_verdict(silent)["severity_score"].is_null());
  EXPECT_TRUE(anti_ai_verdict(Json("报告")).is_null());
}

TEST(AutopilotChecksTest, MacroDiagnosisRunsAtAVolumeEndOrEverySixtyThousandCharacters) {
  struct Case {
    const char* name;
    // Each pair holds a volume's last chapter number and its title.
    std::vector<std::pair<int, std::string>> volumes;
    int completed;
    long long words;
    long long anchor;
    bool run;
    std::string reason;
  };
  // The word rule compares the distance from the anchor, not the total: 69999 - 10000 is 59999 and
  // does not run, 70000 - 10000 is 60000 and does. A volume end needs its last chapter to equal
  // the completed count, and then fires at only 100 words. The reason quotes the total, not the
  // distance, and is empty when nothing runs.
  const std::vector<Case> cases = {
      {"59,999 above the anchor", {}, 10, 69999, 10000, false, ""},
      {"60,000 above the anchor",
       {},
       10,
       70000,
       10000,
       true,
       "字数间隔（累计约70000字，距上次锚点≥6万字）"},
      {"first run without anchor",
       {},
       30,
       60000,
       0,
       true,
       "字数间隔（累计约60000字，距上次锚点≥6万字）"},
      {"volume ends at the count",
       {{9, "卷一"}, {10, "风起"}},
       10,
       100,
       0,
       true,
       "卷「风起」完结（第10章）"},
      {"volume ends elsewhere", {{12, "风起"}}, 10, 100, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [run, reason] = macro_diagnosis_decision(c.volumes, c.completed, c.words, c.anchor);
    EXPECT_EQ(run, c.run);
    EXPECT_EQ(reason, c.reason);
  }
}

// The two results are separate: hard_fail reports a failure in the chapter, while open tells
// whether the book stops for it. A switch has to be on before a finding opens the gate.
TEST(AutopilotAuditRulesTest, TheChapterEndGate) {
  struct Case {
    const char* name;
    ChapterEndGateInput input;
    bool hard_fail;
    bool open;
  };
  // Starts from a default input, so each case names only the fields that matter to it. The first
  // case shows that the defaults alone neither fail nor open the gate.
  const auto with = [](auto change) {
    ChapterEndGateInput input;
    change(input);
    return input;
  };
  const std::vector<Case> cases = {
      {"nothing wrong, no switch", {}, false, false},
      {"pause after each chapter", with([](auto& i) { i.pause_after_each_chapter_audit = true; }),
       false, true},
      {"auto-approve never pauses", with([](auto& i) {
         // Each pause switch is on and both a failed sync and a severe verdict are present, yet
         // the gate stays shut. The failure is still reported, because auto-approve overrides the
         // pause and not the finding.
         i.auto_approve_mode = true;
         i.pause_after_each_chapter_audit = i.audit_pause_on_hard_fail =
             i.audit_pause_on_anti_ai_severe = true;
         i.narrative_sync_ok = false;
         i.anti_ai_assessment = "严重";
       }),
       true, false},
      {"hard voice: drift at 0.74", with([](auto& i) {
         i.audit_pause_on_hard_fail = true;
         i.drift_alert = true;
         i.similarity = 0.74;
       }),
       true, true},
      {"drift at 0.75 is no hard failure", with([](auto& i) {
         // The same drift alert as in the case before, with the similarity exactly on the limit.
         // The comparison is strict, so 0.74 fails and 0.75 does not.
         i.audit_pause_on_hard_fail = true;
         i.drift_alert = true;
         i.similarity = 0.75;
       }),
       false, false},
      {"a timed-out after-chapter run is a hard narrative failure", with([](auto& i) {
         i.audit_pause_on_hard_fail = true;
         i.narrative_sync_ok = false;
       }),
       true, true},
      {"anti-AI 严重", with([](auto& i) {
         // A severe verdict opens the gate through its own switch without counting as a hard
         // failure.
         i.audit_pause_on_anti_ai_severe = true;
         i.anti_ai_assessment = "严重";
       }),
       false, true},
      {"anti-AI 中等 does not stop", with([](auto& i) {
         i.audit_pause_on_anti_ai_severe = true;
         i.anti_ai_assessment = "中等";
       }),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChapterEndGate gate = chapter_end_gate(c.input);
    EXPECT_EQ(gate.hard_fail, c.hard_fail);
    EXPECT_EQ(gate.open, c.open);
  }
}

// Reuse needs a map whose digest equals that of the present text. The second argument, when true,
// forces a rebuild even though the digest matches. A different text, a missing entry and an entry
// that is not a map all lead to calibration.
TEST(AutopilotAuditRulesTest, TheWritersAfterChapterResultIsReusedOnlyForTheSameText) {
  const std::string digest = ids::sha256_hex("正文");
  const Json entry{{"content_sha256", digest}, {"narrative_sync_ok", true}};
  EXPECT_EQ(aftermath_reuse(entry, false, digest), AftermathReuse::kReuse);
  EXPECT_EQ(aftermath_reuse(entry, true, digest), AftermathReuse::kRebuild);
  EXPECT_EQ(aftermath_reuse(entry, false, ids::sha256_hex("别的正文")), AftermathReuse::kCalibrate);
  EXPECT_EQ(aftermath_reuse(std::nullopt, false, digest), AftermathReuse::kCalibrate);
  EXPECT_EQ(aftermath_reuse(Json("not a map"), false, digest), AftermathReuse::kCalibrate);
}

// The path is commit, result, continuation, and each level must be an object. A string at the end,
// a null in the middle or an array at the root gives an empty object, so the caller never has to
// handle another type.
TEST(AutopilotAuditRulesTest, TheCommitsContinuationIsTakenOnlyThroughMaps) {
  EXPECT_EQ(commit_continuation(Json{{"commit", {{"result", {{"continuation", {{"a", 1}}}}}}}}),
            (Json{{"a", 1}}));
  EXPECT_EQ(commit_continuation(Json{{"commit", {{"result", {{"continuation", "x"}}}}}}),
            Json::object());
  EXPECT_EQ(commit_continuation(Json{{"commit", nullptr}}), Json::object());
  EXPECT_EQ(commit_continuation(Json::array()), Json::object());
}

// The work itself returns normally with "result", but the stop set meanwhile wins and the default
// comes back. The limit of 60.0 is far off, so the deadline cannot be what ended the call. The
// flag is cleared on both sides because it outlives the test.
TEST(AutopilotTimedCallTest, AStopSeenDuringTheCallGivesTheDefault) {
  runtime::clear_local_novel_stop("timed-stop");
  TimedCallEnd ended{};
  const Json answer = call_with_timeout(
      nullptr, "timed-stop", "voice_check", 60.0, Json("default"),
      [] {
        runtime::set_local_novel_stop("timed-stop");
        return Json("result");
      },
      &ended);
  runtime::clear_local_novel_stop("timed-stop");
  EXPECT_EQ(answer, "default");
  EXPECT_EQ(ended, TimedCallEnd::kStopped);
}

TEST(AutopilotTimedCallTest, TheDeadlineTravelsInTheCancelTokenAndATimeOutGivesTheDefault) {
  TimedCallEnd ended{};
  const Json answer = call_with_timeout(
      nullptr, "timed-late", "tension_scoring", 0.01, Json(5),
      [] {
        // A model call ends when its token is cancelled.
        const auto token = llm::current_cancel_token();
        // Spins until the deadline cancels the token. Without a token the loop would end at once
        // and the throw below would look like an ordinary failure, so the expected kTimedOut also
        // proves that a token was installed.
        while (token && !token->cancelled()) {
        }
        // An exception raised after the deadline must be reported as a time-out and not as
        // kFailed.
        throw std::runtime_error("cancelled");
        // Never reached, but it gives the lambda its deduced return type; without it the type
        // would be void.
        return Json(9);
      },
      &ended);
  EXPECT_EQ(answer, 5);
  EXPECT_EQ(ended, TimedCallEnd::kTimedOut);
}

// A real model transfer that outlasts its time-out: the call's token ends
// it (the server sees its reader leave), the default comes back and the
// book's record names the timed-out label.
TEST(AutopilotTimedCallTest, ATimeOutAbortsTheModelTransferAndIsNoted) {
  fake_model::FakeModelServer server;
  // The forty-piece reply has to last longer than the 0.3 limit below, or the call would complete
  // and nothing would be aborted.
  server.on("POST", "/v1/chat/completions",
            {fake_model::Reply::sse(
                fake_model::wire::chat_stream(std::vector<std::string>(40, "字")), 100)});
  llm::Settings settings;
  settings.api_key = "sk-test-0123456789";
  // The added "/v1" makes the provider's request match the path registered on the fake server.
  settings.base_url = server.base_url() + "/v1";
  settings.default_model = "fake-model";
  settings.use_legacy_chat_completions = true;
  llm::OpenAIProvider provider(settings);

  DaemonHostIo io;
  io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
  io.push_command = [](std::string_view, const nlohmann::json&) { return true; };
  // No database is set here; the shared dictionary is what the record is read back from.
  DaemonHost host(DaemonDependencies{}, io);
  TimedCallEnd ended{};
  const Json answer = call_with_timeout(
      &host, "timed-out-book", "aftermath_pipeline", 0.3, Json("default"),
      [&] {
        std::string text;
        provider.stream_generate(domain::Prompt("系统", "用户"), domain::GenerationConfig(),
                                 [&](std::string_view piece) {
                                   // Always asks for more, so the callback cannot be what ends the
                                   // stream; that is left to the token.
                                   text.append(piece);
                                   return true;
                                 });
        return Json(text);
      },
      &ended);
  EXPECT_EQ(answer, "default");
  EXPECT_EQ(ended, TimedCallEnd::kTimedOut);
  const Json record = host.shared_record("timed-out-book");
  EXPECT_EQ(record["_last_timeout_label"], "aftermath_pipeline");
  EXPECT_TRUE(record["_last_timeout_at"].is_number());
  // The server notices the abandoned stream once its next piece finds no reader.
  for (int wait = 0; wait < 100 && server.abandoned_streams() == 0; ++wait) {
    // The call returns before the server has noticed, so the count is polled for at most 100 x 50
    // ms, five seconds, and the loop leaves early once it is no longer zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server.abandoned_streams(), 1u);
}

// The default is 1 and the result 2, so the value shows which path was taken. An exception does
// not leave call_with_timeout: it becomes the default plus kFailed. A null host is accepted on
// both paths.
TEST(AutopilotTimedCallTest, ErrorsGiveTheDefaultAndResultsPassThrough) {
  TimedCallEnd ended{};
  EXPECT_EQ(call_with_timeout(
                nullptr, "timed-ok", "x", 60.0, Json(1), [] { return Json(2); }, &ended),
            2);
  EXPECT_EQ(ended, TimedCallEnd::kCompleted);
  EXPECT_EQ(call_with_timeout(
                nullptr, "timed-ok", "x", 60.0, Json(1),
                []() -> Json { throw std::runtime_error("boom"); }, &ended),
            1);
  EXPECT_EQ(ended, TimedCallEnd::kFailed);
}

}  // namespace
}  // namespace vellumor::engine::autopilot
