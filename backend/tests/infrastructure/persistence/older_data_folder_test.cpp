// A data folder written by a build that made the migration record, the triple
// evidence and the durable queue in code rather than in the schema script.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "support/temp_dir.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

// Binary mode keeps line ends as they are, which the block markers, searched with their "\n", rely
// on.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Cuts the block "-- >>> name" .. "-- <<< name" out of `schema` and returns it.
std::string cut_block(std::string& schema, const std::string& name) {
  // The line end is part of the marker, so a name that merely begins with this one doesn't match.
  const std::string open = "-- >>> " + name + "\n";
  const std::string close = "-- <<< " + name + "\n";
  const auto begin = schema.find(open);
  const auto end = schema.find(close);
  if (begin == std::string::npos || end == std::string::npos) {
    // A non-fatal failure, because the ASSERT macros can't be used in a function that returns a
    // value. The schema stays uncut and the test goes on, but it is already marked as failed.
    ADD_FAILURE() << "schema.sql has no block " << name;
    return {};
  }
  // The length takes in both marker lines: with the block opening at 100, its closing marker at
  // 180 and that marker 20 long, 180 + 20 - 100 gives 100 characters.
  std::string block = schema.substr(begin, end + close.size() - begin);
  schema.erase(begin, block.size());
  return block;
}

// Expects a fresh target, since copy_file throws when the destination file exists.
void copy_migrations(const std::filesystem::path& to) {
  std::filesystem::create_directories(to / "migrations");
  for (const auto& file : std::filesystem::directory_iterator(source_asset_dir() / "migrations")) {
    std::filesystem::copy_file(file.path(), to / "migrations" / file.path().filename());
  }
}

// The recorded files but the one the current assets add.
std::string migration_record(DatabaseConnection& db) {
  std::string record;
  for (const auto& row :
       db.fetch_all("SELECT migration_file || ' ' || applied_at AS line FROM migrations_applied "
                    "WHERE migration_file <> 'zz_new.sql' ORDER BY 1")) {
    // One sorted line per file, name and time, so two records can be compared as plain strings.
    record += row["line"].get<std::string>() + "\n";
  }
  return record;
}

// The older file keeps every row and its record of migrations: a file it
// recorded never runs again, a file it lacks runs once, and the tables now
// in the schema script are left as they were.
TEST(OlderDataFolderTest, OpensWithItsRowsAndRunsNoRecordedMigrationAgain) {
  TempDir dir;
  std::string schema = read_text(source_asset_dir() / "schema.sql");
  std::string made_in_code;
  // What is cut here leaves the old schema and is collected to be run separately, so no table is
  // lost between the two.
  for (const char* block : {"migration record", "triple evidence", "durable command queue"}) {
    made_in_code += cut_block(schema, block);
  }
  const auto old_assets = dir / "old-assets";
  copy_migrations(old_assets);
  write_text(old_assets / "schema.sql", schema);

  const auto assets = dir / "assets";
  copy_migrations(assets);
  std::filesystem::copy_file(source_asset_dir() / "schema.sql", assets / "schema.sql");
  // Each extra migration leaves a visible trace, a novel with its own id, so counting that id
  // tells whether the file ran.
  write_text(assets / "migrations" / "zz_recorded.sql",
             "INSERT INTO novels (id, title) VALUES ('recorded', '');");
  write_text(assets / "migrations" / "zz_new.sql",
             "INSERT INTO novels (id, title) VALUES ('new', '');");

  const std::string path = (dir / "data" / "vellumor.db").string();
  std::filesystem::create_directories(dir / "data");
  {
    // The cut tables must be in the file before the old assets are opened, because that schema
    // script no longer creates them.
    auto raw = SqliteConnection::open(path, 5000);
    raw->execute_script(made_in_code);
    raw->close();
  }
  std::string recorded_before;
  {
    // The scope closes this connection before the current assets open the same file.
    DatabaseConnection old(path, old_assets);
    auto& c = old.get_connection();
    // zz_recorded.sql is entered by hand without having run, so its novel must never appear. The
    // final UPDATE gives all records one fixed time; a migration that ran and was recorded again
    // would then differ from the saved record.
    c.execute_script(R"sql(
INSERT INTO novels (id, title) VALUES ('n1', '旧书');
INSERT INTO triples (id, novel_id, subject, predicate, object) VALUES ('t1', 'n1', '林羽', '持有', '青锋剑');
INSERT INTO triple_provenance (id, triple_id, novel_id, rule_id) VALUES ('tp-1', 't1', 'n1', 'coappearance');
INSERT INTO persistence_queue (command_type, payload) VALUES ('update_bible', '{"novel_id": "n1"}');
INSERT INTO checkpoints (id, story_id, trigger_type) VALUES ('cp-1', 'n1', 'chapter');
INSERT INTO migrations_applied (migration_file, applied_at) VALUES ('zz_recorded.sql', '2026-01-01 00:00:00');
UPDATE migrations_applied SET applied_at = '2026-01-01 00:00:00';
)sql");
    c.commit();
    recorded_before = migration_record(old);
  }

  // The first opening has to run zz_new.sql, the second has to leave it alone. The expected counts
  // are the same both times, so "new" must still be there exactly once after the second.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    DatabaseConnection current(path, assets);
    // As null for a missing row, a lost value fails the comparison below and names its query.
    auto value = [&](const std::string& sql) {
      auto row = current.fetch_one(sql);
      return row ? *row->begin() : json();
    };
    const struct {
      const char* sql;
      json expected;
    } kept[] = {
        {"SELECT title FROM novels WHERE id = 'n1'", "旧书"},
        {"SELECT rule_id FROM triple_provenance WHERE novel_id = 'n1' AND triple_id = 't1'",
         "coappearance"},
        {"SELECT command_type || '/' || status FROM persistence_queue", "update_bible/pending"},
        {"SELECT story_id FROM checkpoints WHERE id = 'cp-1'", "n1"},
        {"SELECT COUNT(*) FROM novels WHERE id = 'recorded'", 0},
        {"SELECT COUNT(*) FROM novels WHERE id = 'new'", 1},
        {"SELECT COUNT(*) FROM migrations_applied WHERE migration_file = 'zz_new.sql'", 1},
        {"SELECT COUNT(*) FROM pragma_foreign_key_check", 0},
    };
    for (const auto& row : kept) {
      SCOPED_TRACE(row.sql);
      EXPECT_EQ(value(row.sql), row.expected);
    }
    // Holds on both openings because the record leaves out zz_new.sql, the one entry allowed to
    // appear.
    EXPECT_EQ(migration_record(current), recorded_before) << "older records are kept as they were";
  }
}

}  // namespace
