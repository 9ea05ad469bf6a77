/*
 * Base fixture for the model settings tests: it builds a database, a secret box and the control
 * service on a temporary folder, and offers helpers for raw SQL and for minimal profiles. Tests
 * use the SQL helpers to see or alter stored rows without passing through the service.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "application/llm_control/llm_control_service.h"
#include "infrastructure/llm/secrets/secret_box.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::application::test {

// A real database and a key file in a temp folder, and a model environment
// with every seeding variable unset.
class LlmControlTest : public ::testing::Test {
 protected:
  LlmControlTest()
      : database_(std::make_unique<persistence::DatabaseConnection>(
            (dir_ / "data" / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                          "backend" / "infrastructure" /
                                                          "persistence" / "database")),
        box_(dir_ / "data" / "secret.key"),
        service_(*database_, box_) {
    for (const char* name :
         {"LLM_PROVIDER", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
          "ANTHROPIC_MODEL", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "GEMINI_API_KEY",
          "GEMINI_BASE_URL", "GEMINI_MODEL", "ARK_API_KEY", "ARK_BASE_URL", "ARK_MODEL"}) {
      env_.set(name, std::nullopt);
    }
  }

  persistence::DatabaseConnection& db() { return *database_; }
  persistence::Rows rows(const std::string& sql) {
    return db().get_connection().execute(sql).fetchall();
  }
  void run(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    auto& connection = db().get_connection();
    connection.execute(sql, params);
    // Without the commit the change would stay in an open transaction on this connection.
    connection.commit();
  }

  static llm::LLMProfile profile(const std::string& id, const std::string& name = "配置") {
    llm::LLMProfile value;
    value.id = id;
    value.name = name;
    return value;
  }

  // Declared first and so destroyed last: the database object is gone before the folder that holds
  // its file.
  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<persistence::DatabaseConnection> database_;
  llm::SecretBox box_;
  LLMControlService service_;
};

}  // namespace vellumor::application::test
