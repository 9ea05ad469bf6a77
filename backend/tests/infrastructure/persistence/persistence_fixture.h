#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "support/temp_dir.h"

// The backend's own schema and migrations, from the source tree.
inline std::filesystem::path source_asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" / "database";
}

// A real database file in a temp folder, bootstrapped with the real schema.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open(); }

  std::unique_ptr<vellumor::persistence::DatabaseConnection> open() {
    return std::make_unique<vellumor::persistence::DatabaseConnection>(db_path(), source_asset_dir());
  }
  std::string db_path() const { return (dir_ / "data" / "vellumor.db").string(); }

  // Inserts a novel row directly (the test thread writes under a bypass or
  // on its own connection).
  void add_novel(const std::string& id, const std::string& status = "stopped") {
    auto& connection = db_->get_connection();
    connection.execute("INSERT INTO novels (id, title, autopilot_status) VALUES (?, ?, ?)",
                       nlohmann::json::array({id, "书 " + id, status}));
    connection.commit();
  }

  long long count(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    auto row = db_->get_connection().execute(sql, params).fetchone();
    return row ? row->begin()->get<long long>() : -1;
  }

  TempDir dir_;
  std::unique_ptr<vellumor::persistence::DatabaseConnection> db_;
};

// The process's persistence queue with its consumer running over this test's
// database; stopped again after the test.
class QueuedWriteTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    queue().initialize();
    vellumor::persistence::register_persistence_handlers(queue(), *db_);
    queue().start_consumer();
  }
  void TearDown() override {
    queue().stop_consumer();
    DatabaseTest::TearDown();
  }
  static vellumor::persistence::PersistenceQueue& queue() { return vellumor::persistence::get_persistence_queue(); }
  bool idle() { return queue().wait_until_idle(10.0); }
};
