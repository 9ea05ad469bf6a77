// What the author is told when the configured model fails: a refused key, an
// answer in plain text and an answer cut off in the middle of its JSON, each
// answered in Chinese with its own status and code, and never with the
// provider's body or a parser's text.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_model_server/damage.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
#include "fake_model_server/wire.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fake = vellumor::fake_model;

// The sample phrases in kLeaks include "Incorrect API key" and the digits that end this text, so a
// route that copied the provider's body would trip two needles at once. The profile's key ends in
// the same digits, so echoing the configured key is caught as well.
constexpr const char* kProviderBody = "Incorrect API key provided: sk-test-0123456789";

// Texts a parser or a provider writes; none may reach the author.
const std::vector<std::string> kLeaks = {"parse error",  "json.exception", "last read",
                                         "syntax error", "HTTP 401:",      "Incorrect API key",
                                         "0123456789",   "LLM response"};

// The search is a case-sensitive substring match over whatever text the caller hands in. Callers
// pass a whole dumped body, so nested fields are covered too. EXPECT rather than ASSERT lets one
// run report each phrase that got through.
void expect_no_leak(const std::string& text) {
  for (const std::string& leak : kLeaks)
    EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
}

// One row pairs what the fake endpoint sends with what the route must make of it. Rows are
// aggregate-initialised, so the order of the fields is the order of the values in the tables
// below.
struct ModelAnswer {
  const char* name;
  fake::Reply reply;  // what the model endpoint answers every call with
  int status;         // what our route answers
  const char* code;
  // Compared as a prefix, so a route may add advice after this text without breaking the row.
  const char* message_start;
};

// The order of the rows matters: the endpoint password test takes the refused key by its index, 2.
// A new row belongs at the end.
std::vector<ModelAnswer> model_answers() {
  // The text stops inside the main_event string, after one chapter's number and title. That is why
  // the truncated row expects a count of 1 chapter against the 3 that the request asks for. The
  // split at byte 20 falls inside the ASCII key "number", so no multi-byte character is divided
  // between two stream pieces.
  const std::string cut = R"({"chapters": [{"number": 1, "title": "第一章", "main_event": "渡)";
  return {
      {"plain text",
       fake::Reply::sse(
           fake::wire::chat_stream({"好的，下面是本幕的章节规划。", "第一章讲主角启程。"})),
       502, "MODEL_ANSWER_UNUSABLE", "模型返回的内容无法解析"},
      {"truncated json",
       fake::Reply::sse(fake::wire::chat_stream({cut.substr(0, 20), cut.substr(20)})), 502,
       "MODEL_ANSWER_UNUSABLE", "章节规划不完整/被截断：模型给出 1 章，本幕需要 3 章"},
      {"refused key", fake::Reply::json(fake::wire::error_body(kProviderBody), 401), 502,
       "MODEL_KEY_REFUSED", "模型服务拒绝了 API 密钥（HTTP 401）"},
  };
}

// Adds two setup steps to the HTTP fixture, and their order matters: planned_book relies on no
// model being configured, while use_model makes a fake server the active one for the calls that
// follow.
class ModelFailureRoutesTest : public ManuscriptHttpTest {
 protected:
  // The saved profile holds the server's address, so the server must stay alive for as long as the
  // model may be called. ASSERT here leaves only this helper; after a failure the calling test
  // still runs on.
  void use_model(const fake::FakeModelServer& server) {
    // The base address ends in /v1 and the legacy flag selects Chat Completions, so model calls
    // land on the /v1/chat/completions path that the tests register.
    const Json profile = {{"id", "main"},
                          {"name", "主配置"},
                          {"base_url", server.base_url() + "/v1"},
                          {"api_key", "sk-test-0123456789"},
                          {"model", "fake-model"},
                          {"use_legacy_chat_completions", true}};
    const auto saved = call("PUT", "/api/v1/llm-control",
                            Json{{"active_profile_id", "main"}, {"profiles", {profile}}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
  }

  // A book of one part, one volume and three acts, planned by the keyless mock.
  static void planned_book(const std::string& novel_id) {
    // The act plan test depends on the ids this leaves behind: for the book mf-0 it addresses the
    // act as act-mf-0-1.
    create_novel(novel_id);
    const auto planned = call("POST", "/api/v1/novels/" + novel_id + "/structure/create-default",
                              Json{{"total_chapters", 30}});
    ASSERT_EQ(planned.status, 200) << planned.body.dump();
  }
};

// Walks the model_answers table. The three failures share status 502 and are told apart by code
// and text.
TEST_F(ModelFailureRoutesTest, AFailedActPlanIsAnsweredInChineseWithItsKind) {
  const std::vector<ModelAnswer> answers = model_answers();
  // Every book is planned by the keyless mock before any model is configured.
  for (std::size_t index = 0; index < answers.size(); ++index)
    planned_book("mf-" + std::to_string(index));
  // Planning cannot move into this loop. After the first use_model the failing profile stays
  // active, so the default structure of the next book would be asked of that model and refused.
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const ModelAnswer& answer = answers[index];
    SCOPED_TRACE(answer.name);
    const std::string novel_id = "mf-" + std::to_string(index);
    // Each pass has its own server with its own address, and it is gone when the pass ends. The
    // handler is registered before the profile is saved, so no model call can find the path
    // unanswered.
    fake::FakeModelServer server;
    server.on("POST", "/v1/chat/completions", {answer.reply});
    use_model(server);

    // The count of 3 is part of the expected result: the truncated row's message names it as the
    // number of chapters this act needs.
    const auto planned =
        call("POST", "/api/v1/planning/acts/act-" + novel_id + "-1/chapters/generate",
             Json{{"chapter_count", 3}});
    EXPECT_EQ(planned.status, answer.status) << planned.body.dump();
    EXPECT_EQ(planned.body["code"], answer.code) << planned.body.dump();
    const std::string message = planned.body.value("message", "");
    // rfind with position 0 can match only at the start, which makes it a prefix test. A missing
    // message reads as an empty string and fails here.
    EXPECT_EQ(message.rfind(answer.message_start, 0), 0u) << message;
    EXPECT_EQ(planned.body["detail"], message);
    expect_no_leak(planned.body.dump());
  }
}

// The request is accepted before the model is asked, so the refusal cannot show in its own answer.
// The test therefore follows the status route until the job ends and checks the error recorded
// there.
TEST_F(ModelFailureRoutesTest, ABackgroundBibleFailureReachesTheStatusInChinese) {
  create_novel("mf-bible");
  fake::FakeModelServer server;
  server.on("POST", "/v1/chat/completions",
            {fake::Reply::json(fake::wire::error_body(kProviderBody), 401)});
  use_model(server);

  const auto started = call("POST", "/api/v1/bible/novels/mf-bible/generate");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  EXPECT_EQ(started.body["message"], "正在后台生成 Bible，完成后自动刷新");

  // The job runs on the task pool: wait (bounded) until it has ended.
  Json status;
  // 600 polls with 100 ms between them give the job about a minute, plus the time of the requests
  // themselves.
  for (int poll = 0; poll < 600; ++poll) {
    status = call("GET", "/api/v1/bible/novels/mf-bible/bible/status").body;
    // A status without the field counts as still running, so an incomplete answer prolongs the
    // wait instead of ending it early.
    if (status.value("generating", true) == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Tells a finished job from an expired wait: when the polls run out, the flag is still true or
  // absent and the test stops here.
  ASSERT_EQ(status["generating"], false) << status.dump();
  // Must be an ASSERT, because reading a null error as a string on the next line would throw.
  ASSERT_TRUE(status["error"].is_string()) << status.dump();
  EXPECT_EQ(status["error"].get<std::string>().rfind("模型服务拒绝了 API 密钥（HTTP 401）", 0), 0u)
      << status.dump();
  // The generate request named no stage, and the failure is then reported under "all".
  EXPECT_EQ(status["error_stage"], "all");
  expect_no_leak(status.dump());
  // Nothing of the failed generation was stored as if it had succeeded.
  const auto bible = call("GET", "/api/v1/bible/novels/mf-bible/bible");
  // The bible itself can be read after the failure; it is its contents that must be empty.
  ASSERT_EQ(bible.status, 200) << bible.body.dump();
  EXPECT_TRUE(bible.body["characters"].empty()) << bible.body.dump();
  EXPECT_TRUE(bible.body["style_notes"].empty()) << bible.body.dump();
}

// The default skeleton of the tree, asked of a model that fails: still the
// planning run's 503, but with the failure's Chinese text and its code.
TEST_F(ModelFailureRoutesTest, AFailedDefaultStructureIsAnsweredInChineseWithItsKind) {
  // Stops inside the volume title. The split at byte 12 comes right after the first part's opening
  // brace, again between ASCII characters.
  const std::string cut = R"({"parts": [{"title": "第一部", "volumes": [{"title": "卷)";
  // A separate table, because this route answers 503 where the act plan answers 502, and because
  // its truncated answer gets the general unreadable text without a count of what arrived.
  const ModelAnswer answers[] = {
      {"plain text",
       fake::Reply::sse(fake::wire::chat_stream({"好的，下面是叙事骨架。", "第一部讲主角启程。"})),
       503, "MODEL_ANSWER_UNUSABLE", "模型返回的内容无法解析"},
      {"truncated json",
       fake::Reply::sse(fake::wire::chat_stream({cut.substr(0, 12), cut.substr(12)})), 503,
       "MODEL_ANSWER_UNUSABLE", "模型返回的内容无法解析"},
      {"refused key", fake::Reply::json(fake::wire::error_body(kProviderBody), 401), 503,
       "MODEL_KEY_REFUSED", "模型服务拒绝了 API 密钥（HTTP 401）"},
  };
  for (std::size_t index = 0; index < std::size(answers); ++index) {
    const ModelAnswer& answer = answers[index];
    SCOPED_TRACE(answer.name);
    const std::string novel_id = "mf-default-" + std::to_string(index);
    // From the second pass on, the previous pass's profile is still the active one here, so
    // creating the book must not depend on a working model.
    create_novel(novel_id);
    fake::FakeModelServer server;
    server.on("POST", "/v1/chat/completions", {answer.reply});
    use_model(server);

    const auto planned = call("POST", "/api/v1/novels/" + novel_id + "/structure/create-default",
                              Json{{"total_chapters", 30}});
    EXPECT_EQ(planned.status, answer.status) << planned.body.dump();
    EXPECT_EQ(planned.body["code"], answer.code) << planned.body.dump();
    const std::string detail = planned.body.value("detail", "");
    EXPECT_EQ(detail.rfind(answer.message_start, 0), 0u) << detail;
    expect_no_leak(planned.body.dump());
    // The truncated answer did carry a part title, so an empty tree also shows that no half-read
    // skeleton was stored.
    EXPECT_TRUE(
        call("GET", "/api/v1/novels/" + novel_id + "/structure").body["tree"]["nodes"].empty());
  }
}

// The wizard's streamed characters step against a refused key: the stream
// ends with the refused key, not with an answer that could not be read.
TEST_F(ModelFailureRoutesTest, AStreamedCharactersRunWithARefusedKeySaysSo) {
  create_novel("mf-cast");
  fake::FakeModelServer server;
  server.on("POST", "/v1/chat/completions",
            {fake::Reply::json(fake::wire::error_body(kProviderBody), 401)});
  use_model(server);

  // The answer is an event stream, not one JSON document, so the test reads the raw body through
  // the HTTP client. Post returns once the stream has ended; the long read timeout leaves the
  // generation time to finish.
  httplib::Client client = backend_->client();
  client.set_read_timeout(120, 0);
  const auto streamed = client.Post("/api/v1/bible/novels/mf-cast/generate-stream?stage=characters",
                                    "", "application/json");
  // A transport failure gives an empty result, and the dereferences below need a real one.
  ASSERT_TRUE(streamed);
  std::string event_name;
  std::string error;
  std::istringstream lines(streamed->body);
  for (std::string line; std::getline(lines, line);) {
    // The event name holds until the next "event: " line, so a data line belongs to the name read
    // before it. The offsets 7 and 6 are the lengths of the two prefixes. If several error events
    // arrive, the last message is kept.
    if (line.rfind("event: ", 0) == 0) event_name = line.substr(7);
    if (line.rfind("data: ", 0) != 0 || event_name != "error") continue;
    // With exceptions turned off, malformed data becomes a discarded value, which is not an object
    // and is skipped.
    const Json event = Json::parse(line.substr(6), nullptr, false);
    if (event.is_object()) error = event.value("message", "");
  }
  EXPECT_NE(error.find("模型服务拒绝了 API 密钥（HTTP 401）"), std::string::npos) << streamed->body;
  // This is the wording of the unusable-answer message, so its absence from the whole stream shows
  // that the refusal was not also reported as unreadable text.
  EXPECT_EQ(streamed->body.find("无法解析"), std::string::npos) << streamed->body;
  expect_no_leak(streamed->body);
  EXPECT_TRUE(call("GET", "/api/v1/bible/novels/mf-cast/bible").body["characters"].empty());
}

// The text of a Chat Completions answer, whole or streamed.
std::string chat_text_of(const fake::Reply& reply) {
  // A reply without pieces is a whole answer, with its text under message; otherwise the text is
  // joined from the delta of each piece. Unreadable input yields an empty string.
  if (reply.pieces.empty()) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    return body.is_object() ? body["choices"][0]["message"].value("content", "") : "";
  }
  std::string text;
  for (const std::string& piece : reply.pieces) {
    const auto at = piece.find("data: ");
    if (at == std::string::npos) continue;
    // The closing "data: [DONE]" of a Chat Completions stream is not valid JSON, so it is
    // discarded here and skipped by the next check.
    const auto event = nlohmann::json::parse(piece.substr(at + 6), nullptr, false);
    if (!event.is_object() || !event.contains("choices") || event["choices"].empty()) continue;
    const auto& delta = event["choices"][0]["delta"];
    // A delta may carry no content, for example one with just a role, or a null, so the type is
    // checked before the text is appended.
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string()) {
      text += delta["content"].get<std::string>();
    }
  }
  return text;
}

// Fault: a cast answer stopped at its length stop after two whole
// characters kept both in the bible while the failure said that nothing it
// received was taken.
TEST_F(ModelFailureRoutesTest, ACastAnswerCutAfterTwoCharactersSaysWhichWereKept) {
  create_novel("mf-kept");
  fake::FakeModelServer server;
  const fake::Handler mock = fake::mock_answering_chat({});
  // Wraps the mock: its normal answer is computed first, and only a text that names the third
  // character is cut. Other requests get the mock's answer unchanged, so steps that come before
  // the cast still work.
  server.on("POST", "/v1/chat/completions", [mock](const fake::RecordedRequest& request) {
    const std::string text = chat_text_of(mock(request));
    const auto third = text.find("示例人物丙");
    if (third == std::string::npos) return mock(request);
    const bool stream = request.json().value("stream", false);
    // Searching backwards from the third name finds the brace that opens that character's object.
    // From [{A},{B},{C the text kept is [{A},{B}, which holds two complete objects. The reply is
    // streamed or whole, as the request asked.
    return fake::damage::chat_reply(
        fake::damage::Damaged{text.substr(0, text.rfind('{', third)), true}, stream);
  });
  use_model(server);

  httplib::Client client = backend_->client();
  client.set_read_timeout(120, 0);
  const auto streamed = client.Post("/api/v1/bible/novels/mf-kept/generate-stream?stage=characters",
                                    "", "application/json");
  ASSERT_TRUE(streamed);
  std::string event_name;
  std::string error;
  std::istringstream lines(streamed->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("event: ", 0) == 0) event_name = line.substr(7);
    if (line.rfind("data: ", 0) != 0 || event_name != "error") continue;
    const Json event = Json::parse(line.substr(6), nullptr, false);
    if (event.is_object()) error = event.value("message", "");
  }
  EXPECT_NE(error.find("输出长度上限"), std::string::npos) << streamed->body;
  // The message and the stored bible are checked against each other: two names are reported as
  // kept, and exactly two characters must be found below.
  EXPECT_NE(error.find("此前已解析完整的 2 个角色已保存：示例人物甲、示例人物乙"),
            std::string::npos)
      << error;
  const Json characters = call("GET", "/api/v1/bible/novels/mf-kept/bible").body["characters"];
  ASSERT_EQ(characters.size(), 2u) << characters.dump();
  EXPECT_EQ(characters[0]["name"], "示例人物甲");
}

}  // namespace

// A password in the endpoint's address ("user:PASS@") was masked in the
// profile answers only: model calls wrote it into their trace rows, a failed
// model list quoted it in its answer and in the log, and the feedback
// snapshot showed the log. It is written and shown nowhere.
TEST_F(ModelFailureRoutesTest, AnEndpointPasswordIsWrittenAndShownNowhere) {
  const std::string password = "S3cretPass-42";
  create_novel("mf-pw");
  fake::FakeModelServer server;
  server.on("POST", "/v1/chat/completions", {model_answers()[2].reply});
  std::string address = server.base_url() + "/v1";
  address.insert(address.find("://") + 3, "probe:" + password + "@");
  const Json profile = {{"id", "main"},          {"name", "主配置"},
                        {"base_url", address},   {"api_key", "sk-test-0123456789"},
                        {"model", "fake-model"}, {"use_legacy_chat_completions", true}};
  ASSERT_EQ(call("PUT", "/api/v1/llm-control",
                 Json{{"active_profile_id", "main"}, {"profiles", {profile}}})
                .status,
            200);

  const auto planned =
      call("POST", "/api/v1/novels/mf-pw/structure/create-default", Json{{"total_chapters", 30}});
  EXPECT_EQ(planned.status, 503) << planned.body.dump();
  EXPECT_EQ(planned.body["code"], "MODEL_KEY_REFUSED") << planned.body.dump();
  // A second way for the address to leak, taken from the request instead of the saved profile.
  // Port 1 on loopback is expected to refuse the connection, and the timeout bounds the wait if it
  // does not.
  const auto listed = call("POST", "/api/v1/llm-control/models",
                           Json{{"protocol", "openai"},
                                {"base_url", "http://probe:" + password + "@127.0.0.1:1/v1"},
                                {"api_key", "sk-test-0123456789"},
                                {"timeout_ms", 2000}});
  EXPECT_EQ(listed.status, 502) << listed.body.dump();
  EXPECT_NE(listed.body.dump().find("probe:********@127.0.0.1:1"), std::string::npos)
      << listed.body.dump();

  // Opens the program's own database file, so the rows are seen as written and not after any
  // masking a route might do on the way out.
  vellumor::persistence::DatabaseConnection database(
      (backend_->data_dir() / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                           "backend" / "infrastructure" /
                                                           "persistence" / "database");
  const auto spans = database.get_connection().execute("SELECT * FROM ai_trace_spans").fetchall();
  // Without rows the loop below would pass without checking anything.
  ASSERT_FALSE(spans.empty());
  bool quoted = false;
  for (const auto& span : spans) {
    const std::string row = span.dump();
    EXPECT_EQ(row.find(password), std::string::npos) << row;
    // At least one row must show the masked address. This proves that the endpoint does reach the
    // trace and is masked there, not merely left out.
    quoted = quoted || row.find("probe:********@") != std::string::npos;
  }
  EXPECT_TRUE(quoted) << "no trace row names the endpoint";

  const auto snapshot = call("GET", "/api/v1/system/feedback-log-snapshot");
  EXPECT_EQ(snapshot.status, 200);
  EXPECT_EQ(snapshot.body.dump().find(password), std::string::npos);
  std::ifstream log(backend_->log_file());
  std::stringstream lines;
  lines << log.rdbuf();
  // The log must contain the masked address for the same reason: the absence of the password means
  // something only if the failed call was logged.
  EXPECT_NE(lines.str().find("probe:********@127.0.0.1:1"), std::string::npos)
      << "the failed list is logged";
  EXPECT_EQ(lines.str().find(password), std::string::npos);
  for (const auto& answer : {planned.body.dump(), listed.body.dump()}) {
    EXPECT_EQ(answer.find(password), std::string::npos) << answer;
  }
}
