// A reviewed chapter session of "chapter.generate" on the real program with
// the keyless mock: the frozen prompt renders the chapter variable snapshot,
// and the accepted prose becomes the chapter, created when it was missing.

#include "interfaces/api/ai_invocations/ai_session_http.h"

namespace {

using Json = nlohmann::ordered_json;

// Four values carry phrases that the test later looks for in the frozen prompt: outline, context,
// planning_section and length_rule. The others are empty or hold an empty profile, so they add no
// story text.
Json snapshot_variables() {
  return Json{
      {"outline", "雨夜出城，守门人拦下马车。"},
      {"context", "林舟已得知城门今夜换防。"},
      {"planning_section",
       "【风格约束】\n冷峻克制\n\n以上约束须与本章大纲及后文 Bible/摘要一致；不得与之矛盾。\n"},
      {"voice_block", ""},
      {"genre_profile_block", "【类型开篇画像 / 读者契约 / 节奏约束】\n{}\n\n"},
      {"genre_opening_profile", Json::object()},
      {"genre_reader_contract", Json::object()},
      {"genre_rhythm_constraints", Json::object()},
      {"length_rule", "7. 【章节字数指引】本章目标约 2500 字。"},
      {"beat_extra", ""},
      {"beat_section", ""},
      {"fact_lock", ""},
      {"behavior_protocol", ""},
      {"character_state_lock", ""},
      {"allowlist_block", ""},
      {"nervous_habits", ""}};
}

TEST(ManualChapterSessionTest, AcceptedProseBecomesTheMissingChapterAsADraft) {
  AiSessionBackend api;
  ASSERT_TRUE(api.start()) << api.process().stderr_text();
  api.create_novel("manual");

  // No chapter 1 is added beforehand, so the commit has to create it. FULL_INTERACTIVE makes the
  // session stop for review before the model is called, so this answer holds a prompt but no prose
  // yet.
  auto created = api.create(
      Json{{"operation", "chapter.generate"},
           {"node_key", "chapter-generation-main"},
           {"variables", snapshot_variables()},
           {"context", {{"novel_id", "manual"}, {"chapter_number", 1}}},
           {"policy", "FULL_INTERACTIVE"},
           {"metadata", {{"source", "generate_chapter_stream"}, {"regeneration", false}}}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["next_action"], "pre_call_review_required");
  const Json& session = created.body["session"];
  EXPECT_EQ(session["status"], "awaiting_pre_call_review");
  // System and user parts are joined so that the check does not depend on which of them a variable
  // is rendered into.
  const std::string prompt = session["prompt_snapshot"]["prompt"]["system"].get<std::string>() +
                             session["prompt_snapshot"]["prompt"]["user"].get<std::string>();
  for (const char* expected :
       {"冷峻克制", "本章目标约 2500 字", "守门人拦下马车", "城门今夜换防"}) {
    EXPECT_NE(prompt.find(expected), std::string::npos) << expected << "\n" << prompt;
  }
  const std::string id = session["id"];

  // Resuming ends the pre-call review and lets generation run. The prose is then awaited, since
  // the session must reach acceptance_required before it can be accepted.
  ASSERT_EQ(api.act(id, "resume", {{"resumed_by", "user"}}).status, 200);
  auto ready = api.wait_for_action(id, "acceptance_required");
  const std::string content = ready.body["attempt"]["content"];
  // Keyless, a chapter gets marked sample prose, never a JSON blob.
  EXPECT_EQ(content.rfind("（示例正文）", 0), 0u) << content;
  // Each step needs an id from the one before: the attempt id goes into the acceptance, and the
  // decision id from that answer goes into the commit.
  auto accepted =
      api.act(id, "accept", {{"attempt_id", ready.body["attempt"]["id"]}, {"accepted_by", "user"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body.dump();
  auto committed = api.act(id, "commits", {{"decision_id", accepted.body["decision"]["id"]}});
  ASSERT_EQ(committed.status, 200) << committed.body.dump();
  // The request can answer 200 and still carry a commit status of its own, so both are checked.
  EXPECT_EQ(committed.body["commit"]["status"], "succeeded") << committed.body.dump();

  // No title was sent, so the commit derives it from the chapter number. The one-element vector
  // also shows that exactly one row exists for the chapter.
  EXPECT_EQ(
      api.sql(
          "SELECT title || '|' || status FROM chapters WHERE novel_id = 'manual' AND number = 1"),
      std::vector<std::string>{"第1章|draft"});
  // The stored text must equal the accepted attempt in full, including its sample mark.
  EXPECT_EQ(api.sql("SELECT content FROM chapters WHERE novel_id = 'manual' AND number = 1"),
            std::vector<std::string>{content});
}

}  // namespace
