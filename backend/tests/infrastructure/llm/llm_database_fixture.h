/*
 * Gives tests a real database file under a temp folder, created by the fixture's constructor and
 * queried directly through a small SQL helper.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/database_connection.h"
#include "support/temp_dir.h"

namespace vellumor::llm::test {

// A real database file in a temp folder with the backend's own schema.
class LlmDatabaseTest : public ::testing::Test {
 protected:
  LlmDatabaseTest()
      : database_(std::make_unique<persistence::DatabaseConnection>(
            (dir_ / "data" / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                          "backend" / "infrastructure" /
                                                          "persistence" / "database")) {}

  persistence::DatabaseConnection& db() { return *database_; }

  persistence::Rows rows(const std::string& sql) {
    return db().get_connection().execute(sql).fetchall();
  }

  // Must stay declared before database_: the constructor builds the database path from dir_, and
  // reverse destruction closes the database before its folder goes.
  TempDir dir_;
  std::unique_ptr<persistence::DatabaseConnection> database_;
};

}  // namespace vellumor::llm::test
