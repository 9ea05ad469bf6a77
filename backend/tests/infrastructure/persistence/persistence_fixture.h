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
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

// Turns the book's chapters back into the one table an older build kept,
// text and all, without the triggers and indexes the later files add, and
// forgets that the texts were moved: the next open converts it again, as it
// converts a book that build left. A test of an older file then takes away
// what that file lacked.
inline const char* kChaptersTableOfAnOlderBuild = R"sql(
DROP VIEW chapters;
CREATE TABLE chapters (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    number INTEGER NOT NULL,
    title TEXT DEFAULT '',
    content TEXT DEFAULT '',
    outline TEXT DEFAULT '',
    status TEXT DEFAULT 'draft',
    tension_score REAL DEFAULT 50.0,
    plot_tension REAL,
    emotional_tension REAL,
    pacing_tension REAL,
    generation_hint TEXT DEFAULT '',
    word_count INTEGER DEFAULT 0,
    autopilot_draft INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    content_length INTEGER NOT NULL DEFAULT 0,
    content_words INTEGER,
    content_words_turn INTEGER NOT NULL DEFAULT 0,
    UNIQUE (novel_id, number)
);
INSERT INTO chapters (rowid, id, novel_id, number, title, content, outline, status, tension_score, plot_tension,
                      emotional_tension, pacing_tension, generation_hint, word_count, autopilot_draft, created_at,
                      updated_at, content_length, content_words, content_words_turn)
SELECT r.rowid, r.id, r.novel_id, r.number, r.title, t.content, r.outline, r.status, r.tension_score, r.plot_tension,
       r.emotional_tension, r.pacing_tension, r.generation_hint, r.word_count, r.autopilot_draft, r.created_at,
       r.updated_at, r.content_length, r.content_words, r.content_words_turn
FROM chapter_rows AS r LEFT JOIN chapter_texts AS t ON t.chapter_id = r.id;
DROP TABLE chapter_rows;
DROP TABLE chapter_texts;
DELETE FROM migrations_applied WHERE migration_file = 'untie_chapter_texts_from_numbers.sql';
)sql";

// A real database file in a temp folder, bootstrapped with the real schema.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open(); }

  std::unique_ptr<vellumor::persistence::DatabaseConnection> open() {
    return std::make_unique<vellumor::persistence::DatabaseConnection>(db_path(),
                                                                       source_asset_dir());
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
  static vellumor::persistence::PersistenceQueue& queue() {
    return vellumor::persistence::get_persistence_queue();
  }
  bool idle() { return queue().wait_until_idle(10.0); }
};
