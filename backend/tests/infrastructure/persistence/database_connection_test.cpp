#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/schema_bootstrap.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/wal_checkpointer.h"
#include "infrastructure/persistence/database/wide_read_scope.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/database/write_turn.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "support/scoped_env.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

json pragma(SqliteConnection& connection, const std::string& name) {
  return connection.execute("PRAGMA " + name).fetchone()->begin().value();
}

std::string schema_dump(SqliteConnection& connection) {
  std::string dump;
  for (const auto& row :
       connection.execute("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")
           .fetchall()) {
    dump += row.dump() + "\n";
  }
  return dump;
}

}  // namespace

// The writer's connection has the standard pragmas (no memory map, whose
// pages count in the process's memory, and a 4 MB cache); every other
// thread's read connection the same but for a smaller cache, as dozens of
// request threads each hold one.
// A batch of reads widens this thread's cache and gives it back at its end;
// a nested scope or a connection already larger changes nothing.
TEST_F(DatabaseTest, AWideReadScopeLendsTheCacheForItsLengthOnly) {
  auto& connection = db_->get_connection();
  {
    WideReadScope outer(*db_);
    EXPECT_EQ(pragma(connection, "cache_size"), -WideReadScope::kDefaultCacheKib);
    {
      WideReadScope inner(*db_, 1024);
      EXPECT_EQ(pragma(connection, "cache_size"), -WideReadScope::kDefaultCacheKib);
    }
    EXPECT_EQ(pragma(connection, "cache_size"), -WideReadScope::kDefaultCacheKib);
    EXPECT_EQ(count("SELECT COUNT(*) FROM novels"), 0);
    EXPECT_FALSE(connection.in_transaction());
  }
  EXPECT_EQ(pragma(connection, "cache_size"), -128);
  connection.execute("PRAGMA cache_size=2000");  // pages: about 8 MB
  { WideReadScope scope(*db_); }
  EXPECT_EQ(pragma(connection, "cache_size"), 2000);
}

TEST_F(DatabaseTest, EveryThreadConnectionHasTheStandardPragmas) {
  auto check = [&](long long mmap_size, long long cache_size) {
    auto& connection = db_->get_connection();
    EXPECT_EQ(pragma(connection, "foreign_keys"), 1);
    EXPECT_EQ(pragma(connection, "journal_mode"), "wal");
    EXPECT_EQ(connection.busy_timeout_ms(), 30000);
    // The handle's checkpointer takes the WAL's checkpoints off the commits.
    EXPECT_EQ(pragma(connection, "wal_autocheckpoint"), 0);
    EXPECT_EQ(pragma(connection, "synchronous"), 1);  // NORMAL
    EXPECT_EQ(pragma(connection, "temp_store"), 2);   // MEMORY
    EXPECT_EQ(pragma(connection, "mmap_size"), mmap_size);
    EXPECT_EQ(pragma(connection, "cache_size"), cache_size);
  };
  check(0, -128);
  std::thread other([&] { check(0, -128); });
  other.join();
  std::thread writer([&] {
    register_sqlite_writer_thread();
    check(0, -4096);
    clear_sqlite_writer_thread();
  });
  writer.join();
  SqliteConnection* mine = &db_->get_connection();
  SqliteConnection* theirs = nullptr;
  std::thread([&] { theirs = &db_->get_connection(); }).join();
  EXPECT_NE(mine, theirs);
}

TEST_F(DatabaseTest, BootstrapTwiceChangesNothing) {
  add_novel("n1");
  const std::string before = schema_dump(db_->get_connection());
  const long long migrations = count("SELECT COUNT(*) FROM migrations_applied");
  long long migration_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source_asset_dir() / "migrations")) {
    migration_files += entry.path().extension() == ".sql" ? 1 : 0;
  }
  EXPECT_EQ(migrations, migration_files);  // every migration file ran once
  auto again = open();
  EXPECT_EQ(schema_dump(again->get_connection()), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM migrations_applied"), migrations);
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels"), 1);
}

TEST_F(DatabaseTest, SchemaHoldsEveryStoreTable) {
  const char* kTables[] = {"novels",
                           "chapter_rows",
                           "chapter_texts",
                           "story_nodes",
                           "chapter_elements",
                           "chapter_scenes",
                           "bibles",
                           "bible_characters",
                           "unified_characters",
                           "knowledge",
                           "chapter_summaries",
                           "triples",
                           "triple_provenance",
                           "triple_tags",
                           "foreshadows",
                           "novel_foreshadow_registry",
                           "plot_arcs",
                           "plot_points",
                           "unified_props",
                           "storylines",
                           "storyline_milestones",
                           "beat_sheets",
                           "voice_vault",
                           "llm_profiles",
                           "prompt_nodes",
                           "prompt_variable_binding_sets",
                           "prompt_variable_bindings",
                           "ai_adoption_commit_steps",
                           "reader_simulations",
                           "migrations_applied",
                           "dag_versions",
                           "novel_snapshots",
                           "timeline_registries",
                           "confluence_points",
                           "narrative_contracts",
                           "canonical_storylines",
                           "governance_reports",
                           "governance_events",
                           "custom_theme_skills",
                           "character_states",
                           "causal_edges",
                           "narrative_debts",
                           "chapter_evolution_snapshots",
                           "memory_engine_state"};
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                    json::array({table})),
              1);
  }
  for (const char* key : {"uq_anti_ai_audits_chapter", "uq_chapter_style_scores_chapter",
                          "uq_voice_fingerprint_pov"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                    json::array({key})),
              1);
  }
}

// An index whose columns lead another index of its table serves no query the
// longer one does not, and costs its pages (one at least on an empty table).
// Two stay on purpose: the memory atoms' entity index, for a file whose span
// key could not be made, and the style scores' key, for files made before
// the table's own.
TEST_F(DatabaseTest, NoIndexRepeatsTheLeadingColumnsOfAnother) {
  auto& connection = db_->get_connection();
  std::string repeated;
  for (const auto& table :
       connection.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
           .fetchall()) {
    const std::string name = table["name"].get<std::string>();
    std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
    for (const auto& index :
         connection
             .execute("SELECT name, \"unique\" AS u, partial FROM pragma_index_list(?)",
                      json::array({name}))
             .fetchall()) {
      if (index["partial"].get<int>() != 0) continue;
      std::vector<std::string> columns;
      for (const auto& column : connection
                                    .execute("SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                                             json::array({index["name"]}))
                                    .fetchall()) {
        columns.push_back(column["name"].is_string() ? column["name"].get<std::string>()
                                                     : "(expression)");
      }
      indexes.emplace_back(
          index["name"].get<std::string>() + (index["u"].get<int>() != 0 ? "!" : ""), columns);
    }
    for (const auto& [shorter, leading] : indexes) {
      for (const auto& [longer, columns] : indexes) {
        const bool unique = shorter.ends_with("!");
        if (shorter == longer || leading.size() > columns.size() ||
            (unique && leading.size() < columns.size()))
          continue;
        if (unique && !longer.ends_with("!")) continue;
        if (!std::equal(leading.begin(), leading.end(), columns.begin())) continue;
        if (leading.size() == columns.size() && shorter > longer) continue;  // a pair is named once
        repeated += shorter + " by " + longer + "; ";
      }
    }
  }
  EXPECT_EQ(repeated,
            "sqlite_autoindex_chapter_style_scores_2! by uq_chapter_style_scores_chapter!; "
            "idx_memory_atoms_entity by idx_memory_atoms_span_key!; ");
}

TEST_F(DatabaseTest, DeletingANovelRemovesItsBook) {
  add_novel("n1");
  auto& connection = db_->get_connection();
  connection.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c1', 'n1', 1)");
  connection.execute(
      "INSERT INTO story_nodes (id, novel_id, node_type, number) VALUES ('c1', 'n1', 'chapter', "
      "1)");
  connection.execute(
      "INSERT INTO triples (id, novel_id, subject, predicate, object) VALUES ('t1', 'n1', 'a', "
      "'b', 'c')");
  connection.execute("INSERT INTO triple_tags (novel_id, triple_id, tag) VALUES ('n1', 't1', 'x')");
  connection.execute("DELETE FROM novels WHERE id = 'n1'");
  connection.commit();
  for (const char* table : {"chapters", "story_nodes", "triples", "triple_tags"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
}

TEST_F(DatabaseTest, ChapterNumbersAreUniquePerNovel) {
  add_novel("n1");
  auto& connection = db_->get_connection();
  connection.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c1', 'n1', 1)");
  EXPECT_THROW(
      connection.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c2', 'n1', 1)"),
      SqliteError);
  connection.rollback();
}

// An older database whose novels table predates most columns.
TEST(DatabaseBootstrapTest, OldNovelsTableGainsColumnsAndSlugs) {
  TempDir dir;
  const std::string path = (dir / "old.db").string();
  {
    auto connection = SqliteConnection::open(path, 1000);
    connection->execute_script(
        "CREATE TABLE novels (id TEXT PRIMARY KEY, title TEXT);"
        "INSERT INTO novels VALUES ('a', 'A');"
        "INSERT INTO novels VALUES ('b', 'B');");
    connection->execute("ALTER TABLE novels ADD COLUMN slug TEXT");
    connection->execute("UPDATE novels SET slug = 'keep-me' WHERE id = 'b'");
    connection->commit();
  }
  DatabaseConnection db(path, source_asset_dir());
  auto rows = db.fetch_all("SELECT id, slug, author, current_stage FROM novels ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["slug"], "a");
  EXPECT_EQ(rows[1]["slug"], "keep-me");
  EXPECT_EQ(rows[0]["author"], "未知作者");
  EXPECT_EQ(rows[0]["current_stage"], "planning");
  // created_at has a non-constant default, which SQLite refuses on an existing table.
  bool has_created_at = false;
  for (const auto& column : db.fetch_all("PRAGMA table_info(novels)"))
    has_created_at |= column["name"] == "created_at";
  EXPECT_FALSE(has_created_at);
  EXPECT_EQ(db.fetch_one("SELECT COUNT(*) AS n FROM pragma_table_info('novels') WHERE name = "
                         "'generation_prefs_json'")
                .value()["n"],
            1);
}

// Every table comes from the schema script: without one the start still
// finishes, makes no table, and runs the migration files untracked.
TEST(DatabaseBootstrapTest, WithoutSchemaScriptNoTableIsMadeAndMigrationsRunUntracked) {
  TempDir dir;
  dir.write("assets/migrations/001_only.sql", "CREATE TABLE IF NOT EXISTS migrated (id TEXT);");
  DatabaseConnection db((dir / "bare.db").string(), dir / "assets");
  const auto tables =
      db.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]["name"], "migrated");
}

// A migration that fails for another reason than "already there" must run
// again at the next start, and a recorded file never runs again.
TEST(DatabaseBootstrapTest, FailedMigrationIsRetriedAndAppliedOneNeverReruns) {
  TempDir dir;
  std::filesystem::create_directories(dir / "assets");
  std::filesystem::copy_file(source_asset_dir() / "schema.sql", dir / "assets" / "schema.sql");
  dir.write("assets/migrations/001_ok.sql", "CREATE TABLE IF NOT EXISTS extra_a (id TEXT);");
  dir.write("assets/migrations/002_bad.sql", "INSERT INTO missing_table VALUES (1);");
  const std::string path = (dir / "m.db").string();
  {
    DatabaseConnection db(path, dir / "assets");
    auto rows =
        db.fetch_all("SELECT migration_file FROM migrations_applied ORDER BY migration_file");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["migration_file"], "001_ok.sql");
  }
  dir.write("assets/migrations/001_ok.sql",
            "CREATE TABLE extra_b (id TEXT);");  // changed after applying
  dir.write("assets/migrations/002_bad.sql",
            "CREATE TABLE IF NOT EXISTS missing_table (v INTEGER);");
  DatabaseConnection db(path, dir / "assets");
  EXPECT_EQ(db.fetch_all("SELECT migration_file FROM migrations_applied").size(), 2u);
  EXPECT_FALSE(db.fetch_one("SELECT name FROM sqlite_master WHERE name = 'extra_b'").has_value());
}

// A file made before free pages were given back kept every page it ever
// used: dropped traces left it as large as it once grew. It is converted
// once at the next start, keeping its rows, and then shrinks as it frees.
TEST(DatabaseBootstrapTest, AnOlderFileIsConvertedOnceToGiveBackFreePages) {
  TempDir dir;
  const std::string path = (dir / "old.db").string();
  {
    auto connection = SqliteConnection::open(path, 1000);
    connection->execute("PRAGMA journal_mode=WAL").fetchall();
    connection->execute_script("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);");
    for (int row = 0; row < 200; ++row) {
      connection->execute("INSERT INTO notes (body) VALUES (?)",
                          json::array({std::string(4000, 'n')}));
    }
    connection->commit();
    connection->execute("DELETE FROM notes WHERE id > 1");
    connection->commit();
    ASSERT_EQ(pragma(*connection, "auto_vacuum"), 0);
    ASSERT_GT(pragma(*connection, "freelist_count").get<int>(), 100);
  }
  DatabaseConnection db(path, source_asset_dir());
  auto& connection = db.get_connection();
  EXPECT_EQ(pragma(connection, "auto_vacuum"), 2);
  EXPECT_EQ(pragma(connection, "page_size"), 4096) << "a file keeps its own page size";
  EXPECT_EQ(db.fetch_one("SELECT length(body) AS n FROM notes WHERE id = 1").value()["n"], 4000);
  EXPECT_TRUE(db.fetch_one("SELECT name FROM sqlite_master WHERE name = 'novels'").has_value());

  connection.execute("INSERT INTO notes (body) VALUES (?)",
                     json::array({std::string(400000, 'm')}));
  connection.commit();
  const auto pages = pragma(connection, "page_count").get<int>();
  connection.execute("DELETE FROM notes WHERE id > 1");
  connection.commit();
  connection.execute("PRAGMA incremental_vacuum").fetchall();
  EXPECT_LT(pragma(connection, "page_count").get<int>(), pages - 50);
}

// Each of the schema's tables and indexes takes a page before it holds a
// row: a new file's smaller pages keep the empty schema small.
TEST(DatabaseBootstrapTest, ANewFileTakesSmallPagesForItsManyEmptyTables) {
  TempDir dir;
  const std::string path = (dir / "new.db").string();
  DatabaseConnection db(path, source_asset_dir());
  auto& connection = db.get_connection();
  EXPECT_EQ(pragma(connection, "page_size"), 2048);
  EXPECT_EQ(pragma(connection, "auto_vacuum"), 2);
  const auto objects = db.fetch_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE rootpage > 0")
                           .value()["n"]
                           .get<int>();
  EXPECT_LT(pragma(connection, "page_count").get<int>() * 2048, objects * 4096)
      << "less than a page of 4 KiB for each";
}

TEST(DatabaseBootstrapTest, CorruptFileEndsTheStartNamingTheFile) {
  TempDir dir;
  const auto path = dir.write("broken.db", std::string(4096, 'x'));
  try {
    DatabaseConnection db(path.string(), source_asset_dir());
    FAIL() << "a corrupt file must not open";
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    EXPECT_TRUE(is_sqlite_storage_corruption(e)) << e.what();
  }
}

// 19 counted writes leave the WAL as it is; the 20th has it checkpointed to
// zero, by the checkpointer, a moment after the write.
TEST_F(DatabaseTest, TwentiethCountedWriteTruncatesTheWal) {
  add_novel("n1");
  SqliteWritesBypass bypass;
  const std::filesystem::path wal = db_path() + "-wal";
  const auto write = [&](const std::string& title) {
    db_->execute("UPDATE novels SET title = ? WHERE id = 'n1'", json::array({title}));
    db_->commit();
    ASSERT_TRUE(db_->wait_for_checkpoints(std::chrono::seconds(10)));
  };
  // The count restarts only at a checkpoint: bring it to a known point.
  const auto before = db_->checkpoints_run();
  while (db_->checkpoints_run() == before) write("y");
  const auto after_first = db_->checkpoints_run();
  for (int i = 0; i < 19; ++i) write(std::to_string(i));
  EXPECT_EQ(db_->checkpoints_run(), after_first);
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  write("last");
  EXPECT_EQ(db_->checkpoints_run(), after_first + 1);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

// One large transaction is one counted write. SQLite's own checkpoint copied
// its pages into the database inside the commit (the commit of a chapter
// deleted from a long book took three times its own cost); handed to the
// checkpointer, the WAL must still be copied and truncated without waiting
// for 19 more writes.
TEST_F(DatabaseTest, ALargeTransactionHasTheWalTruncatedWithoutMoreWrites) {
  add_novel("n1");
  SqliteWritesBypass bypass;
  const std::filesystem::path wal = db_path() + "-wal";
  // The count restarts only at a checkpoint: bring it to a known point.
  const auto before = db_->checkpoints_run();
  while (db_->checkpoints_run() == before) {
    db_->execute("UPDATE novels SET title = 'y' WHERE id = 'n1'");
    db_->commit();
    ASSERT_TRUE(db_->wait_for_checkpoints(std::chrono::seconds(10)));
  }
  const auto after_first = db_->checkpoints_run();
  const std::string text(6000, 'x');
  const int rows = DatabaseConnection::kWalCheckpointFrames;  // two pages a row at least
  db_->transaction([&](StatementExecutor& executor) {
    for (int i = 0; i < rows; ++i) {
      executor.execute("INSERT INTO novels (id, title, premise) VALUES (?, 't', ?)",
                       json::array({"big-" + std::to_string(i), text}));
    }
  });
  ASSERT_TRUE(db_->wait_for_checkpoints(std::chrono::seconds(10)));
  EXPECT_EQ(db_->checkpoints_run(), after_first + 1);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels WHERE id LIKE 'big-%'"), rows);
}

// A truncation refused because a reader was on the WAL was left to the next
// write, so a WAL grown under load stayed that large once writes stopped: it
// is tried again on its own, and the WAL goes to zero once the reader leaves.
TEST_F(DatabaseTest, ARefusedTruncationIsRetriedWithoutAnotherWrite) {
  add_novel("n1");
  SqliteWritesBypass bypass;
  const std::filesystem::path wal = db_path() + "-wal";
  auto reader = SqliteConnection::open(db_path(), 50);
  reader->execute("BEGIN");
  reader->execute("SELECT COUNT(*) FROM novels").fetchall();
  const auto before = db_->checkpoints_run();
  for (int i = 0; i < 40; ++i) {
    db_->execute("UPDATE novels SET title = ? WHERE id = 'n1'", json::array({std::to_string(i)}));
    db_->commit();
  }
  ASSERT_TRUE(db_->wait_for_checkpoints(std::chrono::seconds(10)));
  EXPECT_EQ(db_->checkpoints_run(), before);
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  reader->execute("COMMIT");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (db_->checkpoints_run() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(db_->checkpoints_run(), before + 1);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

// Under a steady load of writes, readers that overlap without a gap refuse
// every truncation that does not wait, and the WAL grew by every write (to
// gigabytes within a minute of saves and book lists). Past a few megabytes
// the truncation waits a moment: the readers on the WAL finish, those that
// start meanwhile read the database file, and the WAL goes to zero while the
// writes and the readers go on.
TEST_F(DatabaseTest, AWalPastAFewMegabytesIsTruncatedUnderSteadyWritesAndReads) {
  add_novel("n1");
  SqliteWritesBypass bypass;
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0};
  std::thread readers([&] {
    // Two connections in turn, each beginning its read before the other ends
    // its own: some reader is on the WAL at every moment.
    std::unique_ptr<SqliteConnection> pair[] = {SqliteConnection::open(db_path(), 50),
                                                SqliteConnection::open(db_path(), 50)};
    int open = 0;
    pair[open]->execute("BEGIN");
    pair[open]->execute("SELECT COUNT(*) FROM novels").fetchall();
    while (reading) {
      SqliteConnection& next = *pair[1 - open];
      next.execute("BEGIN");
      next.execute("SELECT COUNT(*) FROM novels").fetchall();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      pair[open]->execute("COMMIT");
      open = 1 - open;
      ++reads;
    }
    pair[open]->execute("COMMIT");
  });
  while (reads < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  db_->execute("CREATE TABLE filler (data BLOB)");
  db_->commit();
  const auto before = db_->checkpoints_run();
  // A little at a time, each write in the process's write turn as the
  // writer's are, until the WAL is truncated (or for some seconds: a waited
  // truncation is tried once a second, and a busy machine may hold a reader
  // up past the wait).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (db_->checkpoints_run() == before && std::chrono::steady_clock::now() < until) {
    {
      WriteTurn turn;
      db_->execute("INSERT INTO filler (data) VALUES (zeroblob(64 * 1024))");
      db_->commit();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto truncated = db_->checkpoints_run() - before;
  reading = false;
  readers.join();
  EXPECT_GT(truncated, 0);
}

// Commits too few to ask for a checkpoint left the WAL on the disk beside
// the database for as long as the program ran (a few hundred kilobytes after
// a burst of saves): once the commits have been quiet for a while it is
// truncated without another write.
TEST_F(DatabaseTest, TheWalOfAFewCommitsIsTruncatedOnceTheyAreQuiet) {
  add_novel("n1");
  SqliteWritesBypass bypass;
  const std::filesystem::path wal = db_path() + "-wal";
  WalCheckpointer checkpointer(db_path(), std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    db_->execute("UPDATE novels SET title = ? WHERE id = 'n1'",
                 json::array({"标题" + std::to_string(i)}));
    db_->commit();
    checkpointer.note_commit();
  }
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (checkpointer.completed() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(checkpointer.completed(), 1);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(db_->fetch_one("SELECT title FROM novels WHERE id = 'n1'")->at("title"), "标题2");
  checkpointer.stop();
}

// A direct batch whose second set fails leaves nothing behind: neither a
// half batch for the thread's next commit nor a held write lock.
TEST_F(DatabaseTest, FailingDirectBatchWritesNoneOfItsRows) {
  SqliteWritesBypass bypass;
  EXPECT_THROW(db_->execute_many("INSERT INTO novels (id, title) VALUES (?, ?)",
                                 json::array({json::array({"a", "x"}), json::array({"a", "y"})})),
               SqliteError);
  auto other_writer = SqliteConnection::open(db_path(), 50);
  other_writer->execute("INSERT INTO novels (id, title) VALUES ('b', 'z')");
  other_writer->commit();
  db_->commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels WHERE id = 'a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels WHERE id = 'b'"), 1);
}

// Writes made together reach the file in one commit: another connection
// sees none of them until the block ends. A write that fails inside undoes
// only itself, and an error that leaves the block keeps what came before it,
// as when each write committed on its own.
TEST_F(DatabaseTest, WritesTogetherAreSeenTogetherAndAFailedOneUndoesOnlyItself) {
  SqliteWritesBypass bypass;
  auto reader = SqliteConnection::open(db_path(), 50);
  const auto stored = [&](const char* id) {
    return reader->execute("SELECT COUNT(*) AS n FROM novels WHERE id = ?", json::array({id}))
        .fetchone()
        ->at("n");
  };
  db_->write_together([&] {
    db_->transaction([](StatementExecutor& executor) {
      executor.execute("INSERT INTO novels (id, title) VALUES ('a', 'x')", json::array());
    });
    db_->execute("INSERT INTO novels (id, title) VALUES ('b', 'y')");
    db_->commit();
    EXPECT_EQ(stored("a"), 0);
    EXPECT_THROW(db_->transaction([](StatementExecutor& executor) {
      executor.execute("INSERT INTO novels (id, title) VALUES ('c', 'z')", json::array());
      executor.execute("INSERT INTO novels (id, title) VALUES ('a', 'again')", json::array());
    }),
                 SqliteError);
    db_->execute("INSERT INTO novels (id, title) VALUES ('d', 'w')");
    db_->commit();
  });
  EXPECT_EQ(stored("a"), 1);
  EXPECT_EQ(stored("b"), 1);
  EXPECT_EQ(stored("c"), 0) << "the failed write's first row stayed";
  EXPECT_EQ(stored("d"), 1);

  EXPECT_THROW(db_->write_together([&] {
    db_->execute("INSERT INTO novels (id, title) VALUES ('e', 'v')");
    db_->commit();
    throw std::runtime_error("later step failed");
  }),
               std::runtime_error);
  EXPECT_EQ(stored("e"), 1);
  EXPECT_FALSE(db_->get_connection().in_transaction());
  EXPECT_FALSE(WriteTurn::held_by_this_thread());

  // Made beforehand, the statements go the same way: the first that fails
  // is undone, what came before it is kept and nothing after it runs.
  const std::vector<SqlOperation> writes = {
      {"INSERT INTO novels (id, title) VALUES ('f', 'u')"},
      {"INSERT INTO novels (id, title) VALUES ('a', 'again')"},
      {"INSERT INTO novels (id, title) VALUES ('g', 't')"},
  };
  EXPECT_THROW(db_->write_all_together(writes), SqliteError);
  EXPECT_EQ(stored("f"), 1);
  EXPECT_EQ(stored("g"), 0);
  EXPECT_FALSE(db_->get_connection().in_transaction());
}

// Direct writes and the checkpointer's truncations take this process's
// write turn. Without it they met its holder on the file's lock and slept
// there, polling, for about a fifth of a digest backlog.
TEST_F(DatabaseTest, DirectWritesAndTruncationsWaitForTheWriteTurn) {
  using namespace std::chrono_literals;
  add_novel("n1");
  auto reader = SqliteConnection::open(db_path(), 50);
  const auto stored = [&] {
    return reader->execute("SELECT COUNT(*) AS n FROM novels").fetchone()->at("n").get<int>();
  };
  const int before = stored();
  std::thread direct_writer;
  {
    const WriteTurn turn;
    direct_writer = std::thread([&] {
      SqliteWritesBypass bypass;
      db_->transaction([](StatementExecutor& executor) {
        executor.execute("INSERT INTO novels (id, title) VALUES ('t1', 'x')", json::array());
      });
      db_->execute_many("INSERT INTO novels (id, title) VALUES (?, 'x')",
                        json::array({json::array({"t2"})}));
      db_->execute_and_wait("INSERT INTO novels (id, title) VALUES ('t3', 'x')", json::array());
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stored(), before) << "a direct write ran beside the turn's holder";
  }
  direct_writer.join();
  EXPECT_EQ(stored(), before + 3);

  SqliteWritesBypass bypass;
  const std::filesystem::path wal = db_path() + "-wal";
  const auto write = [&] {
    db_->execute("UPDATE novels SET title = 'y' WHERE id = 'n1'");
    db_->commit();
  };
  ASSERT_TRUE(db_->wait_for_checkpoints(10s));
  const auto checkpoints = db_->checkpoints_run();
  {
    const WriteTurn turn;
    for (int i = 0; i < DatabaseConnection::kWalCheckpointInterval; ++i) write();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(db_->checkpoints_run(), checkpoints)
        << "the WAL was truncated beside the turn's holder";
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
  }
  ASSERT_TRUE(db_->wait_for_checkpoints(10s));
  EXPECT_EQ(db_->checkpoints_run(), checkpoints + 1);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

// Another thread's bypass makes this thread's writes run on its own
// connection, though its code was written for the queue and neither commits
// nor rolls back. A write that then failed for the lock left its BEGIN open:
// every later read of the thread saw the book as it was at that moment.
TEST_F(DatabaseTest, AFailedDirectWriteLeavesNoTransactionBehind) {
  add_novel("before");
  auto other_writer = SqliteConnection::open(db_path(), 50);
  other_writer->execute("BEGIN IMMEDIATE");
  db_->get_connection().set_busy_timeout(50);
  {
    SqliteWritesBypass elsewhere;
    EXPECT_THROW(db_->execute("INSERT INTO novels (id, title) VALUES ('mine', 'x')"), SqliteError);
  }
  EXPECT_FALSE(db_->get_connection().in_transaction());
  other_writer->execute("INSERT INTO novels (id, title) VALUES ('later', 'y')");
  other_writer->commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels WHERE id = 'later'"), 1)
      << "this thread reads an old snapshot";
}

// A write that ran directly under another thread's bypass is committed by
// the thread's next commit, though the bypass has ended by then: left open,
// it was this thread's alone and held the write lock against the writer.
TEST_F(DatabaseTest, ACommitKeepsWhatRanDirectlyAfterTheBypassEnded) {
  {
    SqliteWritesBypass elsewhere;
    db_->execute("INSERT INTO novels (id, title) VALUES ('mine', 'x')");
  }
  db_->commit();
  EXPECT_FALSE(db_->get_connection().in_transaction());
  auto reader = SqliteConnection::open(db_path(), 50);
  EXPECT_EQ(
      reader->execute("SELECT COUNT(*) AS n FROM novels WHERE id = 'mine'").fetchone()->at("n"), 1);
}

// A request thread hands its reader back after each request: the next
// thread reuses it instead of opening one of its own, a connection inside a
// transaction stays with its thread, and idle ones are closed after a while.
TEST_F(DatabaseTest, ReleasedReaderConnectionsAreReusedAndClosedWhenIdle) {
  SqliteConnection* first = nullptr;
  std::thread([&] {
    first = &db_->get_connection();
    db_->fetch_all("SELECT 1");
    release_thread_connections();
  }).join();
  EXPECT_EQ(db_->idle_readers(), 1u);

  SqliteConnection* second = nullptr;
  std::thread([&] {
    second = &db_->get_connection();
    EXPECT_EQ(db_->fetch_all("SELECT COUNT(*) AS n FROM novels").front()["n"], 0);
    // Inside a transaction the connection is not handed on.
    second->begin(/*immediate=*/false);
    release_thread_connections();
    EXPECT_EQ(&db_->get_connection(), second);
    second->commit();
    release_thread_connections();
  }).join();
  EXPECT_EQ(second, first);
  EXPECT_EQ(db_->idle_readers(), 1u);

  EXPECT_EQ(db_->close_idle_readers(std::chrono::hours(1)), 0u);
  EXPECT_EQ(db_->close_idle_readers(std::chrono::seconds(0)), 1u);
  EXPECT_EQ(db_->idle_readers(), 0u);
  // A thread done with its work for a while closes its reader instead: none
  // is pooled, one inside a transaction stays, and the next statement opens
  // another.
  std::thread([&] {
    SqliteConnection* held = &db_->get_connection();
    held->begin(/*immediate=*/false);
    close_thread_connections();
    EXPECT_EQ(&db_->get_connection(), held);
    held->commit();
    close_thread_connections();
    EXPECT_EQ(db_->idle_readers(), 0u);
    EXPECT_EQ(db_->fetch_all("SELECT COUNT(*) AS n FROM novels").front()["n"], 0);
    close_thread_connections();
  }).join();
  EXPECT_EQ(db_->idle_readers(), 0u);
  // The writer keeps its own connection whatever it is told.
  std::thread([&] {
    register_sqlite_writer_thread();
    SqliteConnection* writer = &db_->get_connection();
    release_thread_connections();
    EXPECT_EQ(&db_->get_connection(), writer);
    clear_sqlite_writer_thread();
  }).join();
  EXPECT_EQ(db_->idle_readers(), 0u);
}

// The page cache a load filled is handed back on request, from any thread,
// and the pages are read again when next needed.
TEST_F(DatabaseTest, CachedPagesAreHandedBackAndReadAgain) {
  register_sqlite_writer_thread();
  auto& connection = db_->get_connection();
  connection.execute("CREATE TABLE bulk (body TEXT)");
  for (int row = 0; row < 200; ++row) {
    connection.execute("INSERT INTO bulk VALUES (?)",
                       json::array({std::string(4000, 'a' + row % 26)}));
  }
  connection.commit();
  const auto count = [&] {
    return db_->fetch_one("SELECT COUNT(*) AS n FROM bulk WHERE length(body) = 4000")->at("n");
  };
  EXPECT_EQ(count(), 200);
  std::size_t freed = 0;
  std::thread([&] { freed = db_->release_cached_pages(); }).join();
  EXPECT_GT(freed, 400'000u);
  EXPECT_LT(db_->release_cached_pages(), 50'000u);
  EXPECT_EQ(count(), 200);
  clear_sqlite_writer_thread();
  db_->close_all(/*skip_checkpoint=*/true);
  EXPECT_EQ(db_->release_cached_pages(), 0u);
}

// A connection's prepared statements go once it ran none for a whole round
// (from any thread), and are prepared again at their next use.
TEST_F(DatabaseTest, StatementsOfAConnectionIdleForARoundAreReleased) {
  register_sqlite_writer_thread();
  auto& connection = db_->get_connection();
  connection.execute("CREATE TABLE notes (body TEXT)");
  connection.execute("INSERT INTO notes VALUES (?)", json::array({"一"}));
  connection.commit();
  const auto release = [&] {
    std::size_t released = 0;
    std::thread([&] { released = db_->release_unused_statements(); }).join();
    return released;
  };
  EXPECT_EQ(release(), 0u);  // statements ran since the connection opened
  EXPECT_GE(release(), 2u);  // none since the last round
  EXPECT_EQ(release(), 0u);  // nothing left to release
  connection.execute("INSERT INTO notes VALUES (?)", json::array({"二"}));
  connection.commit();
  EXPECT_EQ(db_->fetch_one("SELECT COUNT(*) AS n FROM notes")->at("n"), 2);
  EXPECT_EQ(release(), 0u);  // in use again
  clear_sqlite_writer_thread();
}

TEST_F(DatabaseTest, AfterCloseAllAStatementOnAnOldConnectionFails) {
  db_->fetch_all("SELECT 1");
  db_->close_all(/*skip_checkpoint=*/true);
  EXPECT_THROW(db_->fetch_all("SELECT 1"), SqliteError);
}

// A thread of its own that stays between the calls it is given, as a
// request thread of the server does.
class KeptThread {
 public:
  KeptThread() : thread_([this] { serve(); }) {}
  ~KeptThread() {
    run(nullptr);
    thread_.join();
  }
  // Runs `work` on the thread and returns once it is done; null ends the thread.
  void run(std::function<void()> work) {
    std::unique_lock lock(mu_);
    work_ = std::move(work);
    given_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !given_; });
  }

 private:
  void serve() {
    while (true) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return given_; });
      const bool last = !work_;
      if (work_) work_();
      given_ = false;
      cv_.notify_all();
      if (last) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool given_ = false;
  std::thread thread_;
};

// Answers kept at a version are sent again while it stays: every thread must
// find it moved after a commit of any connection, however the threads'
// looks and the commits interleave, and never find it moved without one.
TEST_F(DatabaseTest, TheDataVersionMovesForEveryThreadAfterEveryCommitAndOnlyThen) {
  KeptThread other;
  std::int64_t seen_there = 0;
  const auto look_there = [&] {
    other.run([&] { seen_there = db_->data_version(); });
    return seen_there;
  };
  look_there();
  const std::int64_t before = db_->data_version();
  EXPECT_EQ(db_->data_version(), before);
  EXPECT_EQ(look_there(), before);  // one version for every thread

  // Another connection to the file commits, as the worker process does: the
  // thread that looks first moves the version, and the other, which looked
  // last before the commit, still finds it moved.
  sqlite3* worker = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &worker), SQLITE_OK);
  sqlite3_busy_timeout(worker, 30000);
  ASSERT_EQ(sqlite3_exec(worker, "INSERT INTO novels (id, title) VALUES ('w1', '书')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  const std::int64_t after_worker = db_->data_version();
  EXPECT_NE(after_worker, before);
  EXPECT_NE(look_there(), before);
  const std::int64_t settled = db_->data_version();
  EXPECT_EQ(look_there(), settled);

  // This process's own connection writes: the same, the other thread first.
  add_novel("own");
  EXPECT_NE(look_there(), settled);
  EXPECT_NE(db_->data_version(), settled);

  // A thread that never looked before has nothing to compare: its first look
  // moves the version rather than risk an answer kept before a commit.
  const std::int64_t known = db_->data_version();
  std::int64_t fresh = 0;
  std::thread([&] { fresh = db_->data_version(); }).join();
  EXPECT_NE(fresh, known);
  sqlite3_close(worker);
}

TEST(SqliteConnectionTest, BindsEveryValueKindAndReadsItBack) {
  TempDir dir;
  auto connection = SqliteConnection::open((dir / "v.db").string(), 1000);
  connection->execute("CREATE TABLE v (a, b, c, d, e, f)");
  const json blob = json::binary({0, 1, 255});
  connection->execute("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)",
                      json::array({nullptr, true, 42, 2.5, "文本", blob}));
  const Row row = connection->execute("SELECT * FROM v").fetchone().value();
  EXPECT_TRUE(row["a"].is_null());
  EXPECT_EQ(row["b"], 1);
  EXPECT_EQ(row["c"], 42);
  EXPECT_EQ(row["d"], 2.5);
  EXPECT_EQ(row["e"], "文本");
  EXPECT_EQ(row["f"], blob);
  // Text that looks like SQL stays a value.
  connection->execute("INSERT INTO v (a) VALUES (?)", json::array({"x'); DROP TABLE v; --"}));
  EXPECT_EQ(connection->execute("SELECT COUNT(*) AS n FROM v").fetchone().value()["n"], 2);
  EXPECT_THROW(connection->execute("SELECT ?", json::array()), SqliteError);
  EXPECT_THROW(connection->execute("SELECT 1; SELECT 2"), SqliteError);
}

TEST(SqliteConnectionTest, WritesOpenATransactionThatLastsUntilCommit) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  auto writer = SqliteConnection::open(path, 1000);
  auto reader = SqliteConnection::open(path, 1000);
  writer->execute("CREATE TABLE t (x)");
  EXPECT_FALSE(writer->in_transaction());
  EXPECT_EQ(writer->execute("INSERT INTO t VALUES (1)").rowcount(), 1);
  EXPECT_TRUE(writer->in_transaction());
  EXPECT_EQ(reader->execute("SELECT COUNT(*) AS n FROM t").fetchone().value()["n"], 0);
  writer->commit();
  EXPECT_EQ(reader->execute("SELECT COUNT(*) AS n FROM t").fetchone().value()["n"], 1);
  {
    Transaction transaction(*writer);
    writer->execute("INSERT INTO t VALUES (2)");
  }  // not committed: rolled back
  EXPECT_EQ(reader->execute("SELECT COUNT(*) AS n FROM t").fetchone().value()["n"], 1);
}

TEST(StorageCorruptionTest, TellsDamageFromLocks) {
  struct Case {
    int code;
    const char* message;
    bool corrupt;
  };
  const Case kCases[] = {
      {SQLITE_CORRUPT, "database disk image is malformed", true},
      {SQLITE_NOTADB, "file is not a database", true},
      {SQLITE_BUSY, "database is locked", false},
      {SQLITE_ERROR, "no such table: novels", false},
      {SQLITE_CONSTRAINT, "UNIQUE constraint failed", false},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(is_sqlite_storage_corruption(SqliteError(row.code, row.message)), row.corrupt);
  }
  EXPECT_FALSE(
      is_sqlite_storage_corruption(std::runtime_error("database disk image is malformed")));
}
