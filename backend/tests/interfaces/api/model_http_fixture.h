#pragma once

#include <fake_model_server/fake_model_server.h>
#include <fake_model_server/wire.h>

#include <filesystem>
#include <string>

#include "infrastructure/persistence/database/database_connection.h"
#include "manuscript_http_fixture.h"

// One real backend program whose active model connection points at a fake
// model server on loopback (chat completions wire format), and a handle on
// the program's database file for the suite.
class ModelHttpTest : public ManuscriptHttpTest {
 protected:
  static constexpr const char* kChat = "/v1/chat/completions";

  static void SetUpTestSuite() {
    server_ = new vellumor::fake_model::FakeModelServer();
    ManuscriptHttpTest::SetUpTestSuite();
    nlohmann::ordered_json profile = {{"id", "main"},
                                      {"name", "测试配置"},
                                      {"base_url", server_->base_url() + "/v1"},
                                      {"api_key", "sk-test-0123456789"},
                                      {"model", "fake-model"},
                                      {"use_legacy_chat_completions", true}};
    auto saved =
        call("PUT", "/api/v1/llm-control",
             nlohmann::ordered_json{{"active_profile_id", "main"}, {"profiles", {profile}}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    database_ = new vellumor::persistence::DatabaseConnection(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
    ManuscriptHttpTest::TearDownTestSuite();
    delete server_;
    server_ = nullptr;
  }

  // Every chat call answers `text`, streamed or whole as asked.
  static void answer_with(const std::string& text) {
    server_->on("POST", kChat, [text](const vellumor::fake_model::RecordedRequest& request) {
      namespace wire = vellumor::fake_model::wire;
      if (nlohmann::json::parse(request.body).value("stream", false)) {
        return vellumor::fake_model::Reply::sse(wire::chat_stream({text}));
      }
      return vellumor::fake_model::Reply::json(wire::chat_answer(text));
    });
  }
  // The suite's own handle on the program's database file.
  static vellumor::persistence::DatabaseConnection& db() { return *database_; }

  static inline vellumor::fake_model::FakeModelServer* server_ = nullptr;
  static inline vellumor::persistence::DatabaseConnection* database_ = nullptr;
};
