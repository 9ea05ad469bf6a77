// The AI session routes on the real program with the keyless mock model: the
// whole reviewed flow of a chapter, and every refusal the routes answer.
// Then committing on the program and its SQLite file: a commit that fails
// part-way, one a crash cut short, a session already committed, chapter
// operations without their chapter, projections beyond the book's last
// chapter, and the traces of the model calls.

#include <algorithm>

#include "interfaces/api/ai_invocations/ai_session_http.h"

namespace {

using Json = nlohmann::ordered_json;

// Adds nothing to the base suite except a separate name. The tests share its backend, so each
// creates a novel with an id of its own and narrows its SQL to that id, or to a session or
// decision made under it.
class AiInvocationRoutesTest : public AiSessionSuite {};

// Each step hands an id to the next: create gives the session id used in every path, generation
// gives the attempt id that accept needs, and accept gives the decision id that commits needs. The
// next_action of each answer names the step the session now waits for.
TEST_F(AiInvocationRoutesTest, ReviewedChapterFlowEndsWithTheChapterStoredAndOneCommit) {
  const auto& api = *backend_;
  api.create_novel("ai-flow");
  auto created = api.create(chapter_prose_request("ai-flow", 1));
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["next_action"], "pre_call_review_required");
  EXPECT_EQ(created.body["attempt"], nullptr);
  const Json& session = created.body["session"];
  EXPECT_EQ(session["policy"], "FULL_INTERACTIVE");
  EXPECT_EQ(session["status"], "awaiting_pre_call_review");
  EXPECT_NE(session["prompt_snapshot"]["prompt"]["user"].get<std::string>().find("守门人"),
            std::string::npos);
  EXPECT_EQ(session["output_bindings"].size(), 4u);
  const std::string id = session["id"];

  auto resumed = api.act(id, "resume", {{"resumed_by", "user"}});
  ASSERT_EQ(resumed.status, 200) << resumed.body.dump();
  EXPECT_EQ(resumed.body["next_action"], "generating");
  EXPECT_EQ(resumed.body["session"]["status"], "generating");
  EXPECT_EQ(resumed.body["attempt"]["status"], "running");

  // Resume answered while the attempt was still running, so the content can be read only after
  // this wait. Reading it from the resume answer would compare the stored chapter with unfinished
  // text.
  auto ready = api.wait_for_action(id, "acceptance_required");
  EXPECT_EQ(ready.body["attempt"]["status"], "succeeded");
  EXPECT_FALSE(ready.body["attempt"]["content"].get<std::string>().empty());
  const std::string content = ready.body["attempt"]["content"];

  auto accepted =
      api.act(id, "accept", {{"attempt_id", ready.body["attempt"]["id"]}, {"accepted_by", "user"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body.dump();
  EXPECT_EQ(accepted.body["next_action"], "commit_required");
  EXPECT_EQ(accepted.body["decision"]["decision"], "accepted");
  const std::string decision_id = accepted.body["decision"]["id"];

  auto committed = api.act(id, "commits", {{"decision_id", decision_id}});
  ASSERT_EQ(committed.status, 200) << committed.body.dump();
  EXPECT_EQ(committed.body["next_action"], "completed");
  EXPECT_EQ(committed.body["commit"]["status"], "succeeded");
  EXPECT_FALSE(committed.body["commit"]["steps"].empty());
  // Comparing the whole row list checks two things at once: exactly one chapter 1 exists for this
  // novel, and its text equals the accepted attempt's text unchanged.
  EXPECT_EQ(api.sql("SELECT content FROM chapters WHERE novel_id = 'ai-flow' AND number = 1"),
            std::vector<std::string>{content});

  // The same commit again is refused and runs nothing anew.
  auto again = api.act(id, "commits", {{"decision_id", decision_id}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(
      api.sql("SELECT COUNT(*) FROM ai_adoption_commits WHERE decision_id = '" + decision_id + "'"),
      std::vector<std::string>{"1"});

  // A fresh read has to report the ids handed out earlier, which shows that the commit and
  // decision are found again from storage and that the refused second commit did not take their
  // place.
  auto read = api.get(id);
  EXPECT_EQ(read.body["next_action"], "completed");
  EXPECT_EQ(read.body["commit"]["id"], committed.body["commit"]["id"]);
  EXPECT_EQ(read.body["decision"]["id"], decision_id);
}

// The whole-chapter prose of the autopilot pauses before the call with the
// chapter's outline frozen into the prompt.
TEST_F(AiInvocationRoutesTest, AutopilotChapterProsePausesWithTheOutlineFrozen) {
  const auto& api = *backend_;
  api.create_novel("ai-autopilot-prose");
  auto created = api.create(
      {{"operation", "autopilot.chapter.prose"},
       {"node_key", "chapter-prose-generation"},
       {"variables", {{"chapter_outline", "一、开篇切入点：渡口夜雨"}, {"target_words", 2500}}},
       {"context", {{"novel_id", "ai-autopilot-prose"}, {"chapter_number", 1}, {"beat_index", 0}}},
       {"policy", "AUTOPILOT_PAUSE"}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["session"]["status"], "awaiting_pre_call_review");
  EXPECT_EQ(created.body["next_action"], "pre_call_review_required");
  EXPECT_NE(created.body["session"]["prompt_snapshot"]["prompt"]["user"].get<std::string>().find(
                "渡口夜雨"),
            std::string::npos);
}

// The beat bridge's helper contract publishes, and a paused call holds the
// previous beat's tail and the next beat's intent in its prompt.
TEST_F(AiInvocationRoutesTest, BeatBridgePausesWithTheTailAndTheIntentInItsPrompt) {
  const auto& api = *backend_;
  api.create_novel("ai-beat-bridge");
  // The context names the book but no chapter, and the session is still created. Chapter prose is
  // stricter: without a chapter_number it is refused with 422, as
  // ChapterOperationsWithoutTheirChapterAreRefused checks.
  auto created = api.create({{"operation", "autopilot.beat.bridge"},
                             {"node_key", "beat-cot-bridge"},
                             {"variables",
                              {{"prev_beat_tail", "林羽收起油纸伞，望向江面。"},
                               {"next_beat_intent", "黑衣人自雾中现身"}}},
                             {"context", {{"novel_id", "ai-beat-bridge"}}},
                             {"policy", "AUTOPILOT_PAUSE"}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["session"]["status"], "awaiting_pre_call_review");
  const std::string user = created.body["session"]["prompt_snapshot"]["prompt"]["user"];
  EXPECT_NE(user.find("林羽收起油纸伞，望向江面。"), std::string::npos) << user;
  EXPECT_NE(user.find("黑衣人自雾中现身"), std::string::npos) << user;
}

// Sends the same request as the reviewed flow with only the policy changed. The single create
// answer must then carry what otherwise takes resume, accept and commits: a finished attempt, an
// accepted decision and a successful commit.
TEST_F(AiInvocationRoutesTest, DirectPolicyAnswersEverythingAtOnce) {
  const auto& api = *backend_;
  api.create_novel("ai-direct");
  auto created = api.create(chapter_prose_request("ai-direct", 1, "DIRECT"));
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["next_action"], "completed");
  EXPECT_EQ(created.body["attempt"]["status"], "succeeded");
  EXPECT_EQ(created.body["decision"]["decision"], "accepted");
  EXPECT_EQ(created.body["commit"]["status"], "succeeded");
  EXPECT_EQ(created.body["session"]["metadata"]["input_variable_materialization"]["updated_by"],
            "create_invocation");
}

TEST_F(AiInvocationRoutesTest, RefusalsAnswerTheirStatusAndTextAndChangeNothing) {
  const auto& api = *backend_;
  api.create_novel("ai-refuse");
  // The cases need one session in each state: this one stays waiting for the pre-call review, the
  // DIRECT one below is completed. Refusals about ids, drafts and values use the first; refusals
  // about a session being past its review use the second.
  const std::string review =
      api.create(chapter_prose_request("ai-refuse", 1)).body["session"]["id"];
  const auto done = api.create(chapter_prose_request("ai-refuse", 1, "DIRECT")).body;
  const std::string completed = done["session"]["id"];
  // A real attempt id that belongs to the completed session. Sent to the waiting session it must
  // be answered like an unknown one, so the lookup has to be bound to the session in the path and
  // not just to the attempt id.
  const std::string other_attempt = done["attempt"]["id"];
  const std::string base = "/api/v1/ai-invocations";

  // One refused request and its expected answer. The detail holds either a bare code, optionally
  // followed by a colon and a variable name, or the exact text shown to the author; the loop below
  // decides which by the characters in it.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"unknown session", "GET", base + "/missing", nullptr, 404, "invocation_session_not_found"},
      {"resume of unknown session", "POST", base + "/missing/resume", Json::object(), 404,
       "invocation_session_not_found"},
      {"unknown attempt",
       "POST",
       base + "/" + review + "/accept",
       {{"attempt_id", "missing"}},
       404,
       "invocation_attempt_not_found"},
      {"attempt of another session",
       "POST",
       base + "/" + review + "/reject",
       {{"attempt_id", other_attempt}},
       404,
       "invocation_attempt_not_found"},
      {"unknown decision",
       "POST",
       base + "/" + review + "/commits",
       {{"decision_id", "missing"}},
       404,
       "adoption_decision_not_found"},
      {"unpublished capability",
       "POST",
       base,
       {{"operation", "story.none"}, {"node_key", "nothing"}},
       404,
       "AI 调用能力未发布: operation=story.none, node_key=nothing"},
      {"contract of another node",
       "POST",
       base,
       {{"operation", "autopilot.chapter.audit"}, {"node_key", "other-node"}},
       409,
       "InvocationSpec publish failed: operation=autopilot.chapter.audit, node_key=other-node"},
      {"create with a hot temperature", "POST", base,
       [] {
         // The lambda is called on the spot because the helper's request needs its config replaced
         // before it can stand in the initializer. A temperature of 3 lies above the upper bound
         // of 2.0 that the expected text names.
         Json body = chapter_prose_request("ai-refuse", 3);
         body["config"] = {{"temperature", 3}};
         return body;
       }(),
       400, "温度须在 0.0 到 2.0 之间，请修改后重试"},
      {"resume with a hot temperature",
       "POST",
       base + "/" + review + "/resume",
       {{"config", {{"temperature", 3}}}},
       400,
       "温度须在 0.0 到 2.0 之间，请修改后重试"},
      {"resume with a negative budget",
       "POST",
       base + "/" + review + "/resume",
       {{"config", {{"max_tokens", -5}}}},
       400,
       "最大输出长度须大于 0，请修改后重试"},
      {"blank system draft",
       "PUT",
       base + "/" + review + "/prompt-draft",
       {{"system_template", "  "}},
       400,
       "系统提示词不能为空，请填写系统提示词后再试"},
      {"blank system preview",
       "POST",
       base + "/" + review + "/prompt-draft/preview",
       {{"system_template", ""}},
       400,
       "系统提示词不能为空，请填写系统提示词后再试"},
      {"draft of a completed session",
       "PUT",
       base + "/" + completed + "/prompt-draft",
       {{"system_template", "写。"}},
       400,
       "invocation_session_not_waiting_for_pre_call_review"},
      {"resume of a completed session", "POST", base + "/" + completed + "/resume", Json::object(),
       400, "invocation_session_not_waiting_for_pre_call_review"},
      {"retry of a completed session", "POST", base + "/" + completed + "/retry", Json::object(),
       400, "invocation_session_not_retryable"},
      {"variables of a completed session",
       "PUT",
       base + "/" + completed + "/variables",
       {{"values", {{"a", 1}}}},
       400,
       "invocation_session_variables_not_editable"},
      {"no values",
       "PUT",
       base + "/" + review + "/variables",
       {{"values", Json::object()}},
       400,
       "variable_values_required"},
      {"a value written before a refused one stays",
       "PUT",
       base + "/" + review + "/variables",
       {{"values", {{"chapter_outline", "改走水路。"}, {"nope", 1}}}},
       400,
       "variable_binding_not_found:nope"},
  };
  // The checks inside are EXPECT, not ASSERT, so one wrong answer does not hide the cases after
  // it, and the trace puts the case name on each failure.
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto answer = api.call(test_case.method, test_case.path, test_case.body);
    EXPECT_EQ(answer.status, test_case.status) << answer.body.dump();
    EXPECT_EQ(answer.body["success"], false);
    // The session's own refusals are matched on their code ("code:variable"
    // names the variable); their text is the author's, in Chinese.
    const bool is_code =
        test_case.detail.find_first_not_of("abcdefghijklmnopqrstuvwxyz_:") == std::string::npos;
    // For example, "variable_binding_not_found:nope" has only lower-case letters, underscores and
    // a colon, so it is a code. The unpublished capability text contains capitals, spaces and
    // Chinese characters, so it is compared word for word. A new code containing a digit would be
    // taken for text.
    if (!is_code) {
      EXPECT_EQ(answer.body["detail"], test_case.detail);
      EXPECT_EQ(answer.body["message"], test_case.detail);
      continue;
    }
    // In "variable_binding_not_found:nope" the colon is at index 26, so the code is the 26
    // characters before it and "nope" must appear quoted in the text. Without a colon find gives
    // npos, and substr(0, npos) is the whole string.
    const auto colon = test_case.detail.find(':');
    EXPECT_EQ(answer.body["code"], test_case.detail.substr(0, colon));
    const std::string text = answer.body.value("detail", "");
    EXPECT_EQ(answer.body["message"], text);
    // An underscore would mean that a raw code leaked into the text for the author. This also
    // limits new cases: a variable name with an underscore after the colon would be quoted in the
    // text and fail here.
    EXPECT_EQ(text.find('_'), std::string::npos) << text;
    EXPECT_NE(text.find("请"), std::string::npos) << text;
    if (colon != std::string::npos) {
      EXPECT_NE(text.find("“" + test_case.detail.substr(colon + 1) + "”"), std::string::npos)
          << text;
    }
  }

  // The body has no operation. It is refused for its shape with 422, unlike the cases above, whose
  // bodies are well formed but name something unknown or not allowed.
  const auto invalid = api.create({{"node_key", "chapter-prose-generation"}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.body["message"], "请求内容不符合要求，请按各项提示修改后重试");

  // Every refusal left the session as it was; the value written before the
  // refused entry is in the Hub, so the live plan shows it.
  const auto after = api.get(review);
  EXPECT_EQ(after.body["session"]["status"], "awaiting_pre_call_review");
  // The refused resumes, accept and reject were all aimed at this session, so an empty list shows
  // that none of them started a generation before being turned down.
  EXPECT_EQ(after.body["session"]["attempts"], Json::array());
  EXPECT_EQ(after.body["session"]["variable_plan"]["aliases"]["chapter_outline"], "改走水路。");
  EXPECT_EQ(api.sql("SELECT status FROM ai_invocation_sessions WHERE id = '" + review + "'"),
            std::vector<std::string>{"awaiting_pre_call_review"});
}

// Changes the waiting call in two ways, by a variable's value and by a replaced system template,
// and checks after each that the rendered prompt follows while the session keeps waiting for its
// review.
TEST_F(AiInvocationRoutesTest, VariableUpdateAndDraftSaveRenderTheNextCall) {
  const auto& api = *backend_;
  api.create_novel("ai-edit");
  const std::string id = api.create(chapter_prose_request("ai-edit", 1)).body["session"]["id"];

  // The value is addressed by its dotted key here, while the write is reported under the alias
  // chapter_outline. The refusals test sends the alias itself, so both names have to lead to the
  // same variable.
  auto updated =
      api.act(id, "variables",
              {{"values", {{"chapter.outline", "城门失火。"}}}, {"updated_by", "作者"}}, "PUT");
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["next_action"], "pre_call_review_required");
  EXPECT_EQ(updated.body["variable_writes"][0]["alias"], "chapter_outline");
  // The key carries book and chapter, so the edited outline belongs to chapter 1 of this novel and
  // is not shared with other chapters or books.
  EXPECT_EQ(updated.body["variable_writes"][0]["context_key"], "novel_id:ai-edit|chapter_number:1");
  EXPECT_NE(updated.body["session"]["prompt_snapshot"]["prompt"]["user"].get<std::string>().find(
                "城门失火"),
            std::string::npos);

  auto preview = api.act(id, "prompt-draft/preview", {{"system_template", "你是冷峻的执笔者。"}});
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.body["prompt_snapshot"]["prompt"]["system"], "你是冷峻的执笔者。");
  // A preview saves nothing: the next read renders the frozen template again.
  EXPECT_NE(api.get(id).body["session"]["prompt_snapshot"]["prompt"]["system"],
            "你是冷峻的执笔者。");

  auto saved = api.act(id, "prompt-draft", {{"system_template", "你是冷峻的执笔者。"}}, "PUT");
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["next_action"], "pre_call_review_required");
  // Read anew rather than taken from the save answer, so it proves storage. The draft is kept
  // under draft_prompt and is also what prompt renders, whereas after the preview the same read
  // still gave the old text.
  const Json snapshot = api.get(id).body["session"]["prompt_snapshot"];
  EXPECT_EQ(snapshot["draft_prompt"]["system"], "你是冷峻的执笔者。");
  EXPECT_EQ(snapshot["prompt"]["system"], "你是冷峻的执笔者。");
}

constexpr char kCommitFailed[] =
    "提交这次 AI 结果时出错，结果没有完整写入；请稍后点「重试」再次提交。";
// This refusal and the next one both come with status 409, so the tests tell a finished commit
// from one still running by the message.
constexpr char kAlreadyCommitted[] =
    "这次 AI 调用的结果已经提交，不能再次采纳或提交；如需新的结果，请重新发起生成。";
constexpr char kCommitting[] = "这次 AI 调用的结果正在提交，请等提交结束后再操作。";

// Stands in for a passing store failure: every new Variable Hub value is refused.
constexpr char kFailHubWrites[] =
    "CREATE TRIGGER fail_hub_writes BEFORE INSERT ON variable_values BEGIN SELECT RAISE(ABORT, "
    "'disk I/O error'); END";

// Most tests here start from an accepted chapter or a direct session and then compare the answers
// with the rows in the database. The helpers are static and use the suite's shared backend, so a
// trigger or a changed row outlives the call that made it unless it is undone.
class AiSessionCommitTest : public AiSessionSuite {
 protected:
  // What later steps need from an accepted session: the ids for its path and for the accept and
  // commit bodies, and the generated text that the stored chapter must equal.
  struct Accepted {
    std::string session_id;
    std::string attempt_id;
    std::string decision_id;
    std::string content;
  };

  // A chapter session generated by the keyless mock and accepted by the author.
  static Accepted accepted_chapter(const std::string& novel_id, int chapter_number) {
    const auto& api = *backend_;
    api.create_novel(novel_id);
    const std::string id =
        api.create(chapter_prose_request(novel_id, chapter_number)).body["session"]["id"];
    // EXPECT is used throughout this helper because the fatal ASSERT macros return without a
    // value, which a function returning Accepted cannot do. After a failure the helper runs on and
    // later checks may fail as well.
    EXPECT_EQ(api.act(id, "resume").body["next_action"], "generating");
    const auto ready = api.wait_for_action(id, "acceptance_required");
    const std::string attempt_id = ready.body["attempt"]["id"];
    const auto accepted = api.act(id, "accept", {{"attempt_id", attempt_id}});
    EXPECT_EQ(accepted.status, 200) << accepted.body.dump();
    return {id, attempt_id, accepted.body["decision"]["id"], ready.body["attempt"]["content"]};
  }

  // Gives the first column's value for a query that should yield one row. Any other count comes
  // back as text such as "<0 rows>", so a missing or repeated row shows up as a readable mismatch
  // instead of an access past the end.
  static std::string one(const std::string& statement) {
    const auto rows = backend_->sql(statement);
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }
};

TEST_F(AiSessionCommitTest, CommitThatFailsPartWayIsStoredFailedAndTheNextRequestCompletesIt) {
  // A step that threw emptied the commit: an empty record (id "", key ":")
  // was saved, the real row stayed "running" and every later request
  // answered it with "commit_required" while retry answered 400.
  const auto& api = *backend_;
  const Accepted call = accepted_chapter("commit-fail", 1);
  // Installed only after the chapter is accepted, so that the commit is what meets the failure. It
  // is dropped straight after that one request, before any check, because the retry below must
  // succeed and the other tests use the same database.
  api.exec(kFailHubWrites);
  const auto failed = api.act(call.session_id, "commits", {{"decision_id", call.decision_id}});
  api.exec("DROP TRIGGER fail_hub_writes");
  EXPECT_EQ(failed.status, 500) << failed.body.dump();
  EXPECT_EQ(failed.body["message"], kCommitFailed);

  const std::string by_decision =
      " FROM ai_adoption_commits WHERE decision_id = '" + call.decision_id + "'";
  EXPECT_EQ(one("SELECT status" + by_decision), "failed");
  const std::string commit_id = one("SELECT id" + by_decision);
  // A UUID written with hyphens has 36 characters. An empty id fails this check, and so does the
  // helper's "<0 rows>", which has 8.
  EXPECT_EQ(commit_id.size(), 36u);
  // The key is built from the session and decision ids alone, so repeating the commit of this
  // decision forms the same key and can find the failed row again.
  EXPECT_EQ(one("SELECT idempotency_key" + by_decision), call.session_id + ":" + call.decision_id);
  EXPECT_NE(one("SELECT error" + by_decision).find("disk I/O error"), std::string::npos);
  // The run stops with three steps on record, against five once it completes. The rowid keeps the
  // order fixed when two steps have the same started_at.
  EXPECT_EQ(api.sql("SELECT step_name FROM ai_adoption_commit_steps WHERE commit_id = '" +
                    commit_id + "' ORDER BY started_at, rowid"),
            (std::vector<std::string>{"commit_content_patch", "commit_prompt_version",
                                      "continuation_handler"}));
  const auto read = api.get(call.session_id);
  EXPECT_EQ(read.body["session"]["status"], "failed");
  EXPECT_EQ(read.body["commit"]["status"], "failed");
  // The failed session offers no next action, yet the commit route still takes the same decision,
  // as the next request shows. A caller therefore cannot read "none" as a sign that a repeat will
  // be refused.
  EXPECT_EQ(read.body["next_action"], "none");

  const auto again = api.act(call.session_id, "commits", {{"decision_id", call.decision_id}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["next_action"], "completed");
  EXPECT_EQ(again.body["commit"]["id"], commit_id);
  EXPECT_EQ(again.body["commit"]["status"], "succeeded");
  // Five in all, not the three of the failed run plus five new ones, so repeating the commit
  // leaves no step listed twice on the reused row.
  EXPECT_EQ(again.body["commit"]["steps"].size(), 5u);
  EXPECT_EQ(one("SELECT content FROM chapters WHERE novel_id = 'commit-fail' AND number = 1"),
            call.content);
  EXPECT_EQ(one("SELECT COUNT(*)" + by_decision), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM ai_adoption_commits WHERE id = '' OR idempotency_key = ':'"),
            "0");
}

TEST_F(AiSessionCommitTest, CompletedSessionRefusesAnotherAcceptOrCommit) {
  // A completed session could be accepted and committed again, putting its
  // old text back over the author's later edit of the chapter.
  const auto& api = *backend_;
  const Accepted call = accepted_chapter("commit-done", 1);
  ASSERT_EQ(
      api.act(call.session_id, "commits", {{"decision_id", call.decision_id}}).body["next_action"],
      "completed");
  // This edit is what a repeated commit would overwrite. It has to succeed, hence ASSERT: if the
  // chapter still held the generated text, the comparison at the end could not show whether the
  // author's version was kept.
  ASSERT_EQ(
      api.call("PUT", "/api/v1/novels/commit-done/chapters/1", {{"content", "作者改过的正文。"}})
          .status,
      200);

  // Both requests are sent before anything is checked, so the chapter text and the decision count
  // below reflect the effect of the two together.
  const auto accept = api.act(call.session_id, "accept", {{"attempt_id", call.attempt_id}});
  const auto commit = api.act(call.session_id, "commits", {{"decision_id", call.decision_id}});
  for (const auto* answer : {&accept, &commit}) {
    EXPECT_EQ(answer->status, 409) << answer->body.dump();
    EXPECT_EQ(answer->body["message"], kAlreadyCommitted);
  }
  EXPECT_EQ(one("SELECT content FROM chapters WHERE novel_id = 'commit-done' AND number = 1"),
            "作者改过的正文。");
  // The one decision is the helper's. A second row would mean that the refused accept was recorded
  // before it was turned down.
  EXPECT_EQ(one("SELECT COUNT(*) FROM ai_adoption_decisions WHERE session_id = '" +
                call.session_id + "'"),
            "1");
}

TEST_F(AiSessionCommitTest, ChapterOperationsWithoutTheirChapterAreRefused) {
  // A prose session without novel context wrote its outline under the
  // "global" Hub context, where another book's chapter prompt read it.
  const auto& api = *backend_;
  // The fields are compared as a whole list, so a missing name, an extra one or another order
  // fails. The blank novel case has a valid chapter number and must therefore name only novel_id:
  // a single space counts as absent.
  struct Case {
    const char* name;
    Json context;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"no context", Json::object(), {"body.context.novel_id", "body.context.chapter_number"}},
      {"novel only", {{"novel_id", "scope-book"}}, {"body.context.chapter_number"}},
      {"blank novel", {{"novel_id", " "}, {"chapter_number", 2}}, {"body.context.novel_id"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Json body = chapter_prose_request("unused", 1);
    // Replaces the helper's context completely, so the novel id "unused" never reaches the
    // program.
    body["context"] = test_case.context;
    body["variables"]["chapter_outline"] = "泄露的细纲";
    const auto answer = api.create(body);
    EXPECT_EQ(answer.status, 422) << answer.body.dump();
    std::vector<std::string> fields;
    for (const auto& detail : answer.body["details"])
      fields.push_back(detail["field"].get<std::string>());
    EXPECT_EQ(fields, test_case.fields);
  }
  // These two counts are not limited to this test's requests. They look at the whole shared
  // database, so a session without its book or a chapter value under the global scope left by an
  // earlier test fails here too.
  EXPECT_EQ(
      one("SELECT COUNT(*) FROM ai_invocation_sessions WHERE context_json NOT LIKE '%novel_id%'"),
      "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM variable_values WHERE scope_key = 'global' AND variable_key "
                "LIKE 'chapter.%'"),
            "0");
}

TEST_F(AiSessionCommitTest, ProjectionOfAChapterBeyondTheBookIsBlockedByTheNumberingRule) {
  // Direct prose sessions for chapters 5 and 500 of a 3-chapter book created
  // 第5章 and 第500章.
  const auto& api = *backend_;
  api.create_novel("commit-numbers");
  // The three chapters must be completed in ascending order, since each is accepted only as the
  // next number of the book. ASSERT stops the test early because the expected "下一章" of 4 depends
  // on all three.
  for (int number = 1; number <= 3; ++number) {
    ASSERT_EQ(
        api.create(chapter_prose_request("commit-numbers", number, "DIRECT")).body["next_action"],
        "completed");
  }
  for (int number : {5, 500}) {
    SCOPED_TRACE(number);
    const auto answer = api.create(chapter_prose_request("commit-numbers", number, "DIRECT"));
    // The request itself succeeds with 200 although nothing is stored as a chapter. The refusal is
    // visible only in next_action and in the commit, so a caller that looks at the status alone
    // would miss it.
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["next_action"], "blocked");
    EXPECT_EQ(answer.body["commit"]["status"], "blocked");
    EXPECT_EQ(answer.body["commit"]["error"], "chapter_append_refused");
    // The text names both the refused number and the one to use: for 5 and for 500 alike the next
    // chapter is 3 + 1 = 4, so the first refusal must not have moved the count.
    const Json& projection = answer.body["commit"]["result"]["projection"];
    EXPECT_EQ(projection["error"],
              "第 " + std::to_string(number) +
                  " 章无法创建：章节号必须连续，本书下一章应为第 4 章，请改用这个章号后重试");
  }
  EXPECT_EQ(one("SELECT group_concat(title, ',') FROM (SELECT title FROM chapters WHERE novel_id = "
                "'commit-numbers' ORDER BY number)"),
            "第1章,第2章,第3章");
  // Chapter 4 is still free and accepted, which shows that the two blocked sessions neither took a
  // number nor left the book closed to further chapters.
  EXPECT_EQ(api.create(chapter_prose_request("commit-numbers", 4, "DIRECT")).body["next_action"],
            "completed");
}

TEST_F(AiSessionCommitTest, ModelCallsOfASessionAreTracedUnderItsBookAndStage) {
  // Calls through the invocation plane were traced with an empty novel id and
  // no stage, so the book's trace panel never showed them.
  const auto& api = *backend_;
  api.create_novel("trace-book");
  Json direct = chapter_prose_request("trace-book", 1, "DIRECT");
  // Only the direct call is given a stage. The reviewed one is created without, which is why its
  // span is expected as "/", with both stage and label empty.
  direct["metadata"] = {{"stage", "pipeline.chapter.prose"}};
  ASSERT_EQ(api.create(direct).body["next_action"], "completed");
  // The reviewed call runs in the background.
  const std::string reviewed =
      api.create(chapter_prose_request("trace-book", 2)).body["session"]["id"];
  ASSERT_EQ(api.act(reviewed, "resume").body["next_action"], "generating");
  api.wait_for_action(reviewed, "acceptance_required");

  const std::string spans =
      " FROM ai_trace_spans WHERE novel_id = 'trace-book' AND phase = 'llm_response'";
  std::vector<std::string> stages;
  // The spans are polled because they may be written after the session already reports its result.
  // 100 tries of 50 ms give about 5 seconds; if fewer than two have arrived by then, the
  // comparison below fails and prints those that did.
  for (int tries = 0; tries < 100; ++tries) {
    stages = api.sql("SELECT stage || '/' || stage_label" + spans + " ORDER BY id");
    if (stages.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"pipeline.chapter.prose/正文撰写", "/"}));
}

// Last: it restarts the program.
TEST_F(AiSessionCommitTest, CommitCutShortByACrashIsFailedAtStartAndCanBeClaimedAgain) {
  auto& api = *backend_;
  const Accepted call = accepted_chapter("commit-crash", 1);
  // What a crash in the middle of the commit leaves: a running commit row
  // and a committing session.
  const std::string commit_id = "00000000-0000-4000-8000-000000000001";
  // Written straight into the database of the running program. The idempotency key has to have the
  // same session:decision form that the program builds itself.
  api.exec(
      "INSERT INTO ai_adoption_commits (id, session_id, decision_id, status, idempotency_key) "
      "VALUES ('" +
      commit_id + "', '" + call.session_id + "', '" + call.decision_id + "', 'running', '" +
      call.session_id + ":" + call.decision_id + "')");
  api.exec("UPDATE ai_invocation_sessions SET status = 'committing' WHERE id = '" +
           call.session_id + "'");
  // While the program has not restarted, a running row counts as a commit in progress and the
  // request is refused. Only the restart below turns the same row into a failed one that can be
  // claimed.
  const auto busy = api.act(call.session_id, "commits", {{"decision_id", call.decision_id}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["message"], kCommitting);

  api.kill();
  // The start itself must settle the leftover row, since nothing but a read follows before the
  // checks. ASSERT is needed because without a running program the remaining calls have nothing to
  // answer them.
  ASSERT_TRUE(api.start()) << api.process().stderr_text();
  const auto read = api.get(call.session_id);
  EXPECT_EQ(read.body["session"]["status"], "failed");
  EXPECT_EQ(read.body["commit"]["status"], "failed");
  EXPECT_EQ(read.body["commit"]["error"], "interrupted");

  const auto committed = api.act(call.session_id, "commits", {{"decision_id", call.decision_id}});
  ASSERT_EQ(committed.status, 200) << committed.body.dump();
  EXPECT_EQ(committed.body["next_action"], "completed");
  EXPECT_EQ(committed.body["commit"]["id"], commit_id);
  EXPECT_EQ(one("SELECT content FROM chapters WHERE novel_id = 'commit-crash' AND number = 1"),
            call.content);
}

// A session whose row went into its book's totals is answered 410 with the
// chapter, call and figures it was added to, never as an unknown session;
// asked for under another book it is unknown there.
TEST(AiSessionTotalsRouteTest, ARetiredSessionSaysWhereItsFiguresWent) {
  // Uses a backend of its own because the three settings are passed at start, and with all of them
  // at 0 finished sessions lose their rows within a few calls. The shared backend's sessions are
  // left alone.
  AiSessionBackend api;
  ASSERT_TRUE(api.start({{"AI_SESSION_FULL_SNAPSHOTS", "0"},
                         {"AI_SESSION_DETAILED_RECORDS", "0"},
                         {"AI_SESSION_FOLDED_RECORDS", "0"}}))
      << api.process().stderr_text();
  api.create_novel("ai-totals");
  api.create_novel("ai-totals-other");
  std::vector<std::string> ids;
  // The two newest chapters' calls stay whole, so two more follow.
  for (int chapter : {1, 1, 2, 3, 4}) {
    const auto created = api.create(chapter_prose_request("ai-totals", chapter, "DIRECT"));
    ASSERT_EQ(created.status, 200) << created.body.dump();
    ids.push_back(created.body["session"]["id"]);
  }
  const auto rows = api.sql("SELECT id FROM ai_invocation_sessions");
  const auto retired = std::find(rows.begin(), rows.end(), ids[0]) == rows.end();
  // Everything below expects the answers of a session without a row, so the test ends here if the
  // first call still has one.
  ASSERT_TRUE(retired) << "the first call of chapter 1 kept its row";
  const std::string base = "/api/v1/ai-invocations/";
  // The same answer is required without a book, with the right book and for a retry, so reads and
  // actions both have to consult the totals before calling the session unknown.
  for (const std::string& path :
       {base + ids[0], base + ids[0] + "?novel_id=ai-totals", base + ids[0] + "/retry"}) {
    SCOPED_TRACE(path);
    const auto answer = api.call(path.ends_with("retry") ? "POST" : "GET", path,
                                 path.ends_with("retry") ? Json::object() : Json());
    EXPECT_EQ(answer.status, 410) << answer.body.dump();
    EXPECT_EQ(answer.body["code"], "invocation_session_folded");
    const std::string text = answer.body.value("message", "");
    EXPECT_NE(text.find("第 1 章"), std::string::npos) << text;
    EXPECT_NE(text.find("“chapter.generate.prose”已完成调用的统计"), std::string::npos) << text;
    EXPECT_NE(text.find("请重新发起生成"), std::string::npos) << text;
  }
  // The two 404 lines mark the limits of the 410 answer: a folded session is not revealed under
  // another book, and an id that never existed keeps its own code.
  EXPECT_EQ(api.get(ids[0] + "?novel_id=ai-totals-other").status, 404);
  EXPECT_EQ(api.get("missing").body["code"], "invocation_session_not_found");
  // The totals hold the figures of every session that left its row.
  const auto totals = api.sql(
      "SELECT sum(sessions) || '/' || sum(attempts) FROM ai_invocation_session_totals WHERE "
      "novel_id = 'ai-totals'");
  const auto left =
      api.sql("SELECT count(*) FROM ai_invocation_sessions WHERE novel_id = 'ai-totals'");
  ASSERT_EQ(totals.size(), 1u);
  ASSERT_EQ(left.size(), 1u);
  // Each of the five sessions must be counted once, either in the totals or by its row. With
  // totals of "2/2" and 3 rows left, stoi stops at the slash and reads 2, and 2 + 3 = 5. The sum
  // holds however many have been folded so far.
  EXPECT_EQ(std::stoi(totals[0]) + std::stoi(left[0]), 5) << totals[0] << " + " << left[0];
  // The part after the slash must equal the part before it, as in "2/2", because each direct
  // session made exactly one attempt.
  EXPECT_EQ(totals[0].substr(totals[0].find('/') + 1), totals[0].substr(0, totals[0].find('/')));
}

}  // namespace
