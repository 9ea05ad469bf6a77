// The model configuration routes through the real backend program, with the
// fake model server as every endpoint.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/limits.h"
#include "fake_model_server/wire.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "support/backend_process.h"
#include "support/embedding_settings.h"
#include "support/temp_dir.h"

namespace vellumor {
namespace {

using fake_model::FakeModelServer;
using fake_model::Reply;
namespace wire = fake_model::wire;
using nlohmann::json;

constexpr const char* kSecretKey = "sk-live-secret-0123456789";
constexpr const char* kMaskedKey = "sk-l********6789";

struct Answer {
  int status = 0;
  json body;
  std::string text;
};

// One backend for the whole suite; every test starts by storing the
// configuration it needs.
class LlmSettingsRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    BackendProcess::Options options;
    for (const char* name :
         {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
          "GEMINI_API_KEY", "ARK_API_KEY", "EMBEDDING_API_KEY", "http_proxy", "HTTP_PROXY"}) {
      options.env[name] = std::nullopt;
    }
    ASSERT_TRUE(backend_->start(options));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete dir_;
  }

  static Answer call(const std::string& method, const std::string& path,
                     const json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(120, 0);
    client.set_connection_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    httplib::Result result =
        method == "GET"    ? client.Get(path.c_str())
        : method == "PUT"  ? client.Put(path.c_str(), payload, "application/json")
        : method == "POST" ? client.Post(path.c_str(), payload, "application/json")
                           : client.Delete(path.c_str());
    Answer answer;
    if (!result) return answer;
    answer.status = result->status;
    answer.text = result->body;
    answer.body = json::parse(result->body, nullptr, false);
    return answer;
  }

  // Stores one OpenAI-compatible profile against `server` (Chat Completions only).
  json store_profile(const FakeModelServer& server, const std::string& key = kSecretKey) {
    json profile = {
        {"id", "main"},   {"name", "主配置"},      {"base_url", server.base_url() + "/v1"},
        {"api_key", key}, {"model", "fake-model"}, {"use_legacy_chat_completions", true}};
    auto saved = call("PUT", "/api/v1/llm-control",
                      {{"active_profile_id", "main"}, {"profiles", {profile}}});
    EXPECT_EQ(saved.status, 200) << saved.text;
    return saved.body;
  }

  static TempDir* dir_;
  static BackendProcess* backend_;
};

TempDir* LlmSettingsRoutesTest::dir_ = nullptr;
BackendProcess* LlmSettingsRoutesTest::backend_ = nullptr;

TEST_F(LlmSettingsRoutesTest, KeyIsMaskedInEveryAnswerSealedAtRestAndAbsentFromTheLog) {
  FakeModelServer server;
  server.on("POST", "/v1/chat/completions", {Reply::json(wire::chat_answer("连接成功"))});
  auto saved = store_profile(server);
  EXPECT_EQ(saved["config"]["profiles"][0]["api_key"], kMaskedKey);
  EXPECT_EQ(saved["runtime"]["source"], "profile");
  EXPECT_EQ(call("GET", "/api/v1/llm-control").body["config"]["profiles"][0]["api_key"],
            kMaskedKey);
  EXPECT_EQ(call("GET", "/api/v1/settings/llm-configs/").body[0]["api_key"], kMaskedKey);

  // The test route with the masked key reaches the endpoint with the stored key.
  json tested = call("GET", "/api/v1/llm-control").body["config"]["profiles"][0];
  auto result = call("POST", "/api/v1/llm-control/test", tested);
  ASSERT_EQ(result.status, 200) << result.text;
  EXPECT_EQ(result.body["ok"], true) << result.text;
  EXPECT_EQ(result.body["preview"], "连接成功");
  EXPECT_EQ(server.requests("/v1/chat/completions").at(0).header("Authorization"),
            std::string("Bearer ") + kSecretKey);

  // Saving the panel back unchanged keeps the key.
  auto resaved =
      call("PUT", "/api/v1/llm-control", call("GET", "/api/v1/llm-control").body["config"]);
  EXPECT_EQ(resaved.body["config"]["profiles"][0]["api_key"], kMaskedKey);

  auto database =
      persistence::SqliteConnection::open((backend_->data_dir() / "vellumor.db").string(), 5000);
  auto stored = database->execute("SELECT api_key FROM llm_profiles WHERE id = 'main'").fetchone();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["api_key"].get<std::string>().find(kSecretKey), std::string::npos);
  EXPECT_EQ((*stored)["api_key"].get<std::string>().rfind("vsb1:", 0), 0u);
  EXPECT_EQ(read_file(backend_->log_file()).find(kSecretKey), std::string::npos);
}

// A PUT of the panel without profiles answered 200 and stored the initial
// profiles in place of the author's, sealed key and all; a partial embedding
// body cleared its key. A whole settings document must come whole.
TEST_F(LlmSettingsRoutesTest, PartialSettingsDocumentsAreRefusedAndTheStoredOnesKept) {
  FakeModelServer server;
  store_profile(server);
  ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/",
                 embedding_settings("openai", "sk-embed-9876543210", "emb"))
                .status,
            200);
  const struct {
    const char* path;
    json body;
    const char* missing;
  } rows[] = {
      {"/api/v1/llm-control", json::object(), "body.profiles"},
      {"/api/v1/llm-control",
       {{"active_profile_id", "main"}, {"endpoint_mode", "unified"}},
       "body.profiles"},
      {"/api/v1/settings/embedding/", json::object(), "body.mode"},
      {"/api/v1/settings/embedding/", {{"mode", "openai"}, {"model", "other"}}, "body.api_key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.body.dump());
    const auto refused = call("PUT", row.path, row.body);
    ASSERT_EQ(refused.status, 422) << refused.text;
    EXPECT_EQ(refused.body["code"], "UNPROCESSABLE_ENTITY");
    EXPECT_EQ(refused.body["details"][0]["field"], row.missing);
  }
  const json profiles = call("GET", "/api/v1/llm-control").body["config"]["profiles"];
  ASSERT_EQ(profiles.size(), 1u) << profiles.dump();
  EXPECT_EQ(profiles[0]["id"], "main");
  EXPECT_EQ(profiles[0]["api_key"], kMaskedKey);
  const json embedding = call("GET", "/api/v1/settings/embedding/").body;
  EXPECT_EQ(embedding["api_key"], "sk-e********3210");
  EXPECT_EQ(embedding["model"], "emb");
}

TEST_F(LlmSettingsRoutesTest, InvalidPanelBodiesAreRefusedAndNothingIsStored) {
  FakeModelServer server;
  store_profile(server);
  auto refused =
      call("PUT", "/api/v1/llm-control",
           {{"profiles",
             {{{"id", "x"}, {"name", "X"}, {"temperature", 2.5}, {"protocol", "bedrock"}}}}});
  EXPECT_EQ(refused.status, 422);
  std::vector<std::string> fields;
  for (const auto& item : refused.body["details"])
    fields.push_back(item["field"].get<std::string>() + ": " + item["message"].get<std::string>());
  EXPECT_EQ(fields,
            (std::vector<std::string>{
                "body.profiles.0.protocol: Input should be 'openai', 'anthropic' or 'gemini'",
                "body.profiles.0.temperature: Value error, 温度须在 0 到 2 之间，请修改后重试"}));
  EXPECT_EQ(call("GET", "/api/v1/settings/llm-configs/").body[0]["id"], "main");

  // Counts beyond what the profile holds are refused, not wrapped around
  // (4294967295 seconds would have become -1).
  for (const char* route : {"PUT /api/v1/llm-control", "POST /api/v1/llm-control/test"}) {
    SCOPED_TRACE(route);
    json profile = {{"id", "x"},
                    {"name", "X"},
                    {"api_key", "k"},
                    {"model", "m"},
                    {"timeout_seconds", 4294967295LL}};
    const bool panel = std::string(route).rfind("PUT", 0) == 0;
    auto answer = panel ? call("PUT", "/api/v1/llm-control", {{"profiles", {profile}}})
                        : call("POST", "/api/v1/llm-control/test", profile);
    EXPECT_EQ(answer.status, 422) << answer.text;
    EXPECT_EQ(answer.body["details"][0]["field"],
              panel ? "body.profiles.0.timeout_seconds" : "body.timeout_seconds");
  }
  EXPECT_EQ(call("GET", "/api/v1/settings/llm-configs/").body[0]["id"], "main");
}

TEST_F(LlmSettingsRoutesTest, SecretsBesideTheKeyAreMaskedInAnswersSealedAtRestAndKeptOnResave) {
  // Credential headers among the extra headers and the user:pass of a base
  // URL came back in answers and were stored in clear.
  constexpr const char* kHeaderSecret = "Bearer tok-0123456789abcdef";
  constexpr const char* kUrlSecret = "reader:pw-0123456789";
  FakeModelServer server;
  server.on("POST", "/v1/chat/completions", {Reply::json(wire::chat_answer("连接成功"))});
  const std::string address = server.base_url();  // "http://127.0.0.1:<port>"
  const std::string with_credentials =
      "http://" + std::string(kUrlSecret) + "@" + address.substr(7) + "/v1";
  json profile = {
      {"id", "main"},
      {"name", "主配置"},
      {"base_url", with_credentials},
      {"api_key", kSecretKey},
      {"model", "fake-model"},
      {"use_legacy_chat_completions", true},
      {"extra_headers",
       {{"Authorization", kHeaderSecret}, {"api-key", "k-0123456789abcd"}, {"X-Trace", "plain"}}}};
  auto saved =
      call("PUT", "/api/v1/llm-control", {{"active_profile_id", "main"}, {"profiles", {profile}}});
  ASSERT_EQ(saved.status, 200) << saved.text;

  const json panel = call("GET", "/api/v1/llm-control").body;
  const json shown = panel["config"]["profiles"][0];
  EXPECT_EQ(shown["extra_headers"], json({{"Authorization", "Bear********cdef"},
                                          {"api-key", "k-01********abcd"},
                                          {"X-Trace", "plain"}}));
  // The password showed its last four characters ("read********6789@").
  EXPECT_EQ(shown["base_url"], "http://reader:********@" + address.substr(7) + "/v1");
  for (const Answer& answer :
       {saved, call("GET", "/api/v1/llm-control"), call("GET", "/api/v1/settings/llm-configs/")}) {
    for (const char* secret : {kHeaderSecret, kUrlSecret, "k-0123456789abcd"}) {
      EXPECT_EQ(answer.text.find(secret), std::string::npos) << secret << " in " << answer.text;
    }
  }

  // The panel saved back as shown keeps every secret: the test call sends them.
  ASSERT_EQ(call("PUT", "/api/v1/llm-control", panel["config"]).status, 200);
  auto tested = call("POST", "/api/v1/llm-control/test",
                     call("GET", "/api/v1/llm-control").body["config"]["profiles"][0]);
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_EQ(tested.body["ok"], true) << tested.text;
  const auto request = server.requests("/v1/chat/completions").at(0);
  EXPECT_EQ(request.header("Authorization"), kHeaderSecret);
  EXPECT_EQ(request.header("api-key"), "k-0123456789abcd");

  auto database =
      persistence::SqliteConnection::open((backend_->data_dir() / "vellumor.db").string(), 5000);
  auto row = database->execute("SELECT base_url, extra_headers FROM llm_profiles WHERE id = 'main'")
                 .fetchone();
  ASSERT_TRUE(row);
  const std::string stored =
      (*row)["base_url"].get<std::string>() + (*row)["extra_headers"].get<std::string>();
  for (const char* secret : {kHeaderSecret, kUrlSecret, "k-0123456789abcd"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(stored.find("plain"), std::string::npos);

  auto snapshot = call("GET", "/api/v1/system/feedback-log-snapshot");
  ASSERT_EQ(snapshot.status, 200);
  const std::string log = read_file(backend_->log_file()) + snapshot.text;
  for (const char* secret :
       {kHeaderSecret, kUrlSecret, "k-0123456789abcd", "tok-0123456789abcdef"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(LlmSettingsRoutesTest, ModelAddressesOtherThanHttpAreRefusedWhereverTheyArrive) {
  // A file:// base URL was accepted and the file's content came back in the
  // error of the next model call.
  FakeModelServer server;
  store_profile(server);
  const TempDir files;
  const std::string secret_file = files.write("private.txt", "私人内容").string();
  const std::vector<std::string> urls = {"file://" + secret_file, "FILE:///etc/passwd",
                                         "gopher://127.0.0.1:1/x", "ftp://h/v1"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const json profile = {{"id", "x"},
                          {"name", "X"},
                          {"base_url", url},
                          {"api_key", "sk-abcdefghijklmn"},
                          {"model", "m"}};
    struct Row {
      std::string method, path, field;
      json body;
    };
    const Row rows[] = {
        {"PUT", "/api/v1/llm-control", "body.profiles.0.base_url", {{"profiles", {profile}}}},
        {"POST", "/api/v1/llm-control/test", "body.base_url", profile},
        {"POST",
         "/api/v1/llm-control/models",
         "body.base_url",
         {{"base_url", url}, {"api_key", "k"}}},
        {"POST",
         "/api/v1/settings/llm-configs/",
         "body.base_url",
         {{"name", "X"}, {"provider", "openai"}, {"api_key", "k"}, {"base_url", url}}},
        {"PUT", "/api/v1/settings/llm-configs/main", "body.base_url", {{"base_url", url}}},
        {"POST",
         "/api/v1/settings/llm-configs/fetch-models",
         "body.base_url",
         {{"provider", "openai"}, {"api_key", "k"}, {"base_url", url}}},
        {"PUT", "/api/v1/settings/embedding/", "body.base_url",
         embedding_settings("openai", "", "", url)},
        {"POST",
         "/api/v1/settings/embedding/fetch-models",
         "body.base_url",
         {{"provider", "openai"}, {"api_key", "k"}, {"base_url", url}}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.method + " " + row.path);
      auto answer = call(row.method, row.path, row.body);
      ASSERT_EQ(answer.status, 422) << answer.text;
      EXPECT_EQ(answer.body["details"][0]["field"], row.field);
      EXPECT_EQ(answer.body["details"][0]["message"],
                "Value error, 地址只能以 http:// 或 https:// 开头");
      EXPECT_EQ(answer.text.find("私人内容"), std::string::npos);
    }
  }
  // Nothing was stored.
  auto stored = call("GET", "/api/v1/llm-control").body["config"]["profiles"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["base_url"], server.base_url() + "/v1");
}

TEST_F(LlmSettingsRoutesTest, PerProfileInterfaceCreatesUpdatesActivatesAndDeletes) {
  FakeModelServer server;
  store_profile(server);
  auto created = call("POST", "/api/v1/settings/llm-configs/",
                      {{"name", "写作"},
                       {"provider", "anthropic"},
                       {"api_key", "sk-ant-000011112222"},
                       {"writing_model", "claude-x"}});
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(
      created.body,
      json::parse(
          R"({"id":"profile-2","name":"写作","provider":"anthropic","api_key":"sk-a********2222",
      "base_url":"","model":"claude-x","system_model":"claude-x","writing_model":"claude-x"})"));

  // An unknown provider is the client's mistake, named in the answer.
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto bad = call(method,
                    std::string(method) == "POST" ? "/api/v1/settings/llm-configs/"
                                                  : "/api/v1/settings/llm-configs/profile-2",
                    {{"name", "n"}, {"provider", "bogus"}, {"api_key", "k"}});
    EXPECT_EQ(bad.status, 422) << bad.text;
    EXPECT_EQ(bad.body["details"][0]["field"], "body.provider") << bad.text;
  }
  EXPECT_EQ(call("GET", "/api/v1/settings/llm-configs/").body.size(), 2u);

  auto updated = call("PUT", "/api/v1/settings/llm-configs/profile-2",
                      {{"model", "claude-y"}, {"api_key", "sk-a********2222"}});
  EXPECT_EQ(updated.body["model"], "claude-y");
  EXPECT_EQ(updated.body["api_key"], "sk-a********2222");  // the mask kept the stored key
  EXPECT_EQ(call("PUT", "/api/v1/settings/llm-configs/nope", {{"name", "x"}}).body["detail"],
            "模型配置不存在，可能已被删除，请刷新配置列表后重试");

  EXPECT_EQ(call("GET", "/api/v1/llm-control").body["config"]["active_profile_id"], "main");
  EXPECT_EQ(call("POST", "/api/v1/settings/llm-configs/profile-2/activate").body,
            json({{"ok", true}}));
  // The panel answer stays cached for 10 s; only a panel save empties it.
  EXPECT_EQ(call("GET", "/api/v1/llm-control").body["config"]["active_profile_id"], "main");
  EXPECT_EQ(call("GET", "/api/v1/settings/llm-configs/").body.size(), 2u);
  EXPECT_EQ(call("POST", "/api/v1/settings/llm-configs/nope/activate").status, 404);

  EXPECT_EQ(call("DELETE", "/api/v1/settings/llm-configs/profile-2").body, json({{"ok", true}}));
  EXPECT_EQ(call("DELETE", "/api/v1/settings/llm-configs/main").status, 200);
  auto defaults = call("GET", "/api/v1/settings/llm-configs/").body;
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0]["id"], "openai-compatible-default");
}

TEST_F(LlmSettingsRoutesTest, ModelListUsesTheStoredKeyOnlyForTheActiveEndpoint) {
  FakeModelServer server;
  json listing = wire::model_list({"m-1"});
  listing["data"].push_back(7);
  server.on("GET", "/v1/models", {Reply::json(listing)});
  server.on("GET", "/api/v3/models", {Reply::json(wire::model_list({"ark-1", "ark-2"}))});
  server.on("GET", "/bad/models",
            {Reply::text(200, "<html>gateway</html>", "text/html"), Reply::text(401, "")});
  store_profile(server);

  auto listed =
      call("POST", "/api/v1/llm-control/models", {{"base_url", server.base_url() + "/v1/"}});
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(
      listed.body,
      json::parse(
          R"({"success":true,"items":[{"id":"m-1","name":"m-1","owned_by":"fake"}],"count":1})"));
  EXPECT_EQ(server.requests("/v1/models").at(0).header("Authorization"),
            std::string("Bearer ") + kSecretKey);

  // Another address never receives the stored key.
  auto elsewhere =
      call("POST", "/api/v1/llm-control/models", {{"base_url", server.base_url() + "/api/v3"}});
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(elsewhere.body["detail"], "API key is required to fetch model list");
  EXPECT_EQ(server.count("/api/v3/models"), 0u);

  // Gemini lists `models[].name`, its key in x-goog-api-key and never a bearer token.
  server.on("GET", "/v1beta/models",
            fake_model::limits::gemini_model_pages({"gemini-a", "gemini-b"}, 10, "k-2"));
  auto gemini = call(
      "POST", "/api/v1/llm-control/models",
      {{"protocol", "gemini"}, {"api_key", "k-2"}, {"base_url", server.base_url() + "/v1beta/"}});
  EXPECT_EQ(gemini.body["count"], 2) << gemini.text;
  EXPECT_EQ(gemini.body["items"][0]["id"], "gemini-a");
  EXPECT_FALSE(server.requests("/v1beta/models").at(0).has_header("Authorization"));

  auto not_json = call("POST", "/api/v1/llm-control/models",
                       {{"api_key", "k"}, {"base_url", server.base_url() + "/bad"}});
  EXPECT_EQ(not_json.status, 502);
  EXPECT_EQ(not_json.body["detail"],
            "上游未返回 JSON（请检查 Base URL 与协议是否匹配 OpenAI 兼容）。请求 URL：" +
                server.base_url() + "/bad/models。片段：<html>gateway</html>");
  auto refused = call("POST", "/api/v1/llm-control/models",
                      {{"api_key", "k"}, {"base_url", server.base_url() + "/bad"}});
  EXPECT_EQ(refused.body["detail"],
            "上游模型列表 HTTP 401：Unauthorized（请求 " + server.base_url() + "/bad/models）");

  auto legacy =
      call("POST", "/api/v1/settings/llm-configs/fetch-models",
           {{"provider", "openai"}, {"api_key", "k"}, {"base_url", server.base_url() + "/api/v3"}});
  EXPECT_EQ(legacy.body, json({"ark-1", "ark-2"}));
  const auto before = server.requests().size();
  auto embedding = call("POST", "/api/v1/settings/embedding/fetch-models",
                        {{"provider", "openai"}, {"api_key", "k"}, {"base_url", ""}});
  EXPECT_EQ(embedding.body, json::array());
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(LlmSettingsRoutesTest, EmbeddingSettingsKeepAMaskedKeyAndWriteEveryMember) {
  json first_body = embedding_settings("openai", "sk-embed-9876543210", "emb");
  first_body["use_gpu"] = false;
  auto first = call("PUT", "/api/v1/settings/embedding/", first_body);
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["api_key"], "sk-e********3210");
  EXPECT_EQ(first.body["use_gpu"], false);
  auto kept = call("PUT", "/api/v1/settings/embedding/",
                   embedding_settings("openai", "sk-e********3210", "emb"));
  EXPECT_EQ(kept.body["api_key"], "sk-e********3210");
  EXPECT_EQ(kept.body["use_gpu"], true);
  auto other_model =
      call("PUT", "/api/v1/settings/embedding/", embedding_settings("local", "", "other"));
  EXPECT_EQ(other_model.body["mode"], "local");
  EXPECT_EQ(other_model.body["api_key"], "");
  EXPECT_EQ(call("GET", "/api/v1/settings/embedding/").body["model"], "other");
}

// The settings page saved its key field as read, empty, and so cleared the
// stored embedding key. The page sends what it read (the mask) for a key it
// did not retype: the stored key itself must stay, as the key the model list
// then sends shows; an empty key or the mask of another key stores none.
TEST_F(LlmSettingsRoutesTest, EmbeddingSettingsSavedAsReadKeepTheStoredKeyItself) {
  FakeModelServer server;
  server.on("GET", "/v1/models", {Reply::json(wire::model_list({"emb-1"}))});
  const std::string base_url = server.base_url() + "/v1";
  const struct {
    const char* sent;
    const char* key_after;  // as the model list sends it; "" for none stored
  } cases[] = {
      {"sk-e********3210", "sk-embed-9876543210"},  // the read mask: kept
      {"sk-x********3210", ""},                     // another key's mask
      {"", ""},
      {"sk-embed-new-0000", "sk-embed-new-0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/",
                   embedding_settings("openai", "sk-embed-9876543210", "emb", base_url))
                  .status,
              200);
    json read = call("GET", "/api/v1/settings/embedding/").body;
    read.erase("active_embedder");
    read["api_key"] = c.sent;
    read["model"] = "emb-2";
    const auto saved = call("PUT", "/api/v1/settings/embedding/", read);
    ASSERT_EQ(saved.status, 200) << saved.text;
    EXPECT_EQ(saved.body["model"], "emb-2");
    if (std::string(c.key_after).empty()) {
      EXPECT_EQ(saved.body["api_key"], "");
      continue;
    }
    const auto before = server.requests("/v1/models").size();
    const auto listed =
        call("POST", "/api/v1/settings/embedding/fetch-models",
             {{"provider", "openai"}, {"api_key", saved.body["api_key"]}, {"base_url", base_url}});
    ASSERT_EQ(listed.status, 200) << listed.text;
    const auto sent = server.requests("/v1/models");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer ") + c.key_after);
  }
}

TEST_F(LlmSettingsRoutesTest,
       EmbeddingAddressCredentialsAreMaskedInAnswersSealedAtRestAndKeptOnResave) {
  // The "user:pass@" of the embedding address came back in every answer and
  // was stored in clear.
  constexpr const char* kUrlSecret = "embedder:pw-0123456789";
  const std::string address = std::string("https://") + kUrlSecret + "@embed.example.test/v1";
  const std::string masked = "https://embedder:********@embed.example.test/v1";
  auto saved = call("PUT", "/api/v1/settings/embedding/",
                    embedding_settings("openai", "sk-embed-9876543210", "emb", address));
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["base_url"], masked);
  EXPECT_EQ(call("GET", "/api/v1/settings/embedding/").body["base_url"], masked);

  // Saved back as shown, the credentials stay; a mask of other credentials
  // is no password and leaves the address without any.
  auto resaved =
      call("PUT", "/api/v1/settings/embedding/", embedding_settings("local", "", "emb", masked));
  EXPECT_EQ(resaved.body["base_url"], masked) << resaved.text;
  auto database =
      persistence::SqliteConnection::open((backend_->data_dir() / "vellumor.db").string(), 5000);
  auto row =
      database->execute("SELECT base_url FROM embedding_config WHERE id = 'default'").fetchone();
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["base_url"].get<std::string>().find(kUrlSecret), std::string::npos);
  EXPECT_NE((*row)["base_url"].get<std::string>().find("vsb1:"), std::string::npos);

  auto other =
      call("PUT", "/api/v1/settings/embedding/",
           embedding_settings("local", "", "emb", "https://other:********@embed.example.test/v1"));
  EXPECT_EQ(other.body["base_url"], "https://embed.example.test/v1") << other.text;
  // Without user information the address is stored as it is.
  row = database->execute("SELECT base_url FROM embedding_config WHERE id = 'default'").fetchone();
  EXPECT_EQ((*row)["base_url"], "https://embed.example.test/v1");

  auto snapshot = call("GET", "/api/v1/system/feedback-log-snapshot");
  ASSERT_EQ(snapshot.status, 200);
  EXPECT_EQ((read_file(backend_->log_file()) + snapshot.text).find("pw-0123456789"),
            std::string::npos);
}

// A knowledge search asks for the triple index, which reads the stored
// embedding configuration: the log names its source but never the key, and
// nothing lands in the working folder.
TEST_F(LlmSettingsRoutesTest, KnowledgeSearchReadsTheStoredEmbeddingConfigWithoutLoggingTheKey) {
  constexpr const char* kEmbeddingKey = "sk-embedding-secret-5551234";
  auto saved = call("PUT", "/api/v1/settings/embedding/",
                    embedding_settings("openai", kEmbeddingKey, "emb-search"));
  ASSERT_EQ(saved.status, 200) << saved.text;
  auto found = call("GET", "/api/v1/novels/no-such-book/knowledge/search?q=%E5%89%91");
  ASSERT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(found.body["hits"], json::array());
  const std::string log = read_file(backend_->log_file());
  EXPECT_NE(log.find("Embedding 配置来源: 数据库 | mode=openai, model=emb-search"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kEmbeddingKey), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(dir_->path())) {
    const std::string name = entry.path().filename().string();
    // stderr.txt is the test harness's capture of the child's error stream.
    EXPECT_TRUE(name == "data" || name == "logs" || name == "stderr.txt")
        << "created in the working folder: " << name;
  }
}

}  // namespace
}  // namespace vellumor
