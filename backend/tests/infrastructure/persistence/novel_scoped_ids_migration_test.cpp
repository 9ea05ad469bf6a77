/*
 * Builds a database file with an older schema, fills it with one book, then opens it through
 * DatabaseConnection, which brings the tables to their current form. Each old row is then looked
 * up by novel and id to show that it came through unchanged. Last, a second book reuses the first
 * one's ids, which works only when the keys include the novel. The old rows must be written
 * through a raw connection before DatabaseConnection first opens the file.
 */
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

// The schema as it was before entry ids were keyed by novel, with the
// evidence table that the bootstrap then created in code.
std::string schema_before() {
  // The path is built from the source tree, so the test doesn't depend on the working directory.
  std::ifstream in(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "tests" /
                   "infrastructure" / "persistence" / "fixtures" /
                   "schema_before_novel_scoped_ids.sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str() + R"sql(
CREATE TABLE IF NOT EXISTS triple_provenance (
    id TEXT PRIMARY KEY,
    triple_id TEXT NOT NULL REFERENCES triples(id) ON DELETE CASCADE,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    story_node_id TEXT,
    chapter_element_id TEXT,
    rule_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'primary',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";
}

// Parents come before the rows that refer to them: the novel first, loc-1 before loc-2, the triple
// before its chapters, tags, attributes and evidence. The tag, attribute and relationship rows
// name no novel, so the upgrade has to find it through the triple or the character they belong to.
constexpr const char* kOldRows = R"sql(
INSERT INTO novels (id, title) VALUES ('n1', '旧书');
INSERT INTO bible_world_settings (id, novel_id, name, setting_type) VALUES ('w1', 'n1', '灵气', 'rule');
INSERT INTO bible_locations (id, novel_id, name, parent_id) VALUES ('loc-1', 'n1', '青云山', NULL);
INSERT INTO bible_locations (id, novel_id, name, parent_id) VALUES ('loc-2', 'n1', '青云峰', 'loc-1');
INSERT INTO bible_timeline_notes (id, novel_id, event, sort_order) VALUES ('t1', 'n1', '入门', 0);
INSERT INTO bible_style_notes (id, novel_id, category, content) VALUES ('s1', 'n1', '语气', '冷峻');
INSERT INTO unified_characters (id, novel_id, name, role, last_updated_chapter) VALUES ('c1', 'n1', '林羽', 'protagonist', 40);
INSERT INTO unified_character_relationships (id, character_id, target_name) VALUES ('c1-rel-000000-abcdef', 'c1', '师父');
INSERT INTO triples (id, novel_id, subject, predicate, object, is_starred, created_at)
    VALUES ('shared', 'n1', '林羽', '持有', '青锋剑', 1, '2024-01-01T00:00:00');
INSERT INTO triple_more_chapters (triple_id, novel_id, chapter_number) VALUES ('shared', 'n1', 5);
INSERT INTO triple_tags (triple_id, tag) VALUES ('shared', '主线');
INSERT INTO triple_attr (triple_id, attr_key, attr_value) VALUES ('shared', '强度', '高');
INSERT INTO triple_provenance (id, triple_id, novel_id, rule_id) VALUES ('tp-1', 'shared', 'n1', 'coappearance');
INSERT INTO foreshadows (id, novel_id, description) VALUES ('hook', 'n1', '玉佩的来历');
)sql";

// Fault: the entry tables were keyed by a global id; a database made before
// must keep every row, with its id, once the tables are keyed by novel.
TEST(NovelScopedIdsMigrationTest, EveryRowOfAnOlderDatabaseIsKeptUnderItsId) {
  TempDir dir;
  const std::string path = (dir / "data" / "vellumor.db").string();
  std::filesystem::create_directories(dir / "data");
  {
    // The raw connection runs only the scripts given here, so the file holds the old tables and
    // nothing newer. It is closed before the real open below.
    auto raw = SqliteConnection::open(path, 5000);
    raw->execute_script(schema_before());
    raw->execute_script(kOldRows);
    raw->close();
  }
  // This open does the conversion under test; everything after it only reads the result or adds to
  // it.
  DatabaseConnection db(path, source_asset_dir());
  // Gives the first column of the first row, or JSON null when there is no row. A lost row
  // therefore shows up as a mismatch with null, not as a crash.
  auto value = [&](const std::string& sql) {
    auto row = db.get_connection().execute(sql).fetchone();
    return row ? *row->begin() : json();
  };
  // Most queries filter by novel as well as id, so a row kept under the wrong novel counts as
  // lost. Several columns are joined with "/" to check them in one value: role, chapter and
  // bible_owned give "protagonist/40/1", though the old insert never set bible_owned. The last
  // query expects no dangling foreign keys.
  const struct {
    const char* sql;
    json expected;
  } kept[] = {
      {"SELECT name FROM bible_world_settings WHERE novel_id = 'n1' AND id = 'w1'", "灵气"},
      {"SELECT parent_id FROM bible_locations WHERE novel_id = 'n1' AND id = 'loc-2'", "loc-1"},
      {"SELECT event FROM bible_timeline_notes WHERE novel_id = 'n1' AND id = 't1'", "入门"},
      {"SELECT content FROM bible_style_notes WHERE novel_id = 'n1' AND id = 's1'", "冷峻"},
      {"SELECT role || '/' || last_updated_chapter || '/' || bible_owned FROM unified_characters "
       "WHERE id = 'c1'",
       "protagonist/40/1"},
      {"SELECT novel_id || '/' || target_name FROM unified_character_relationships WHERE id = "
       "'c1-rel-000000-abcdef'",
       "n1/师父"},
      {"SELECT object || '/' || is_starred || '/' || created_at FROM triples WHERE novel_id = 'n1' "
       "AND id = 'shared'",
       "青锋剑/1/2024-01-01T00:00:00"},
      {"SELECT chapter_number FROM triple_more_chapters WHERE novel_id = 'n1' AND triple_id = "
       "'shared'",
       5},
      {"SELECT tag FROM triple_tags WHERE novel_id = 'n1' AND triple_id = 'shared'", "主线"},
      {"SELECT attr_value FROM triple_attr WHERE novel_id = 'n1' AND triple_id = 'shared'", "高"},
      {"SELECT rule_id FROM triple_provenance WHERE novel_id = 'n1' AND triple_id = 'shared'",
       "coappearance"},
      {"SELECT description FROM foreshadows WHERE novel_id = 'n1' AND id = 'hook'", "玉佩的来历"},
      {"SELECT COUNT(*) FROM pragma_foreign_key_check", 0},
  };
  for (const auto& row : kept) {
    // Names the failing query in the report, since all of them share one assertion.
    SCOPED_TRACE(row.sql);
    EXPECT_EQ(value(row.sql), row.expected);
  }

  // The ids are the first book's, not the library's: a second book takes the
  // same ones, and deleting its triple cascades to its own side rows only.
  auto& connection = db.get_connection();
  // With ids unique across the library, the first reused id, loc-1, would already stop this
  // script.
  connection.execute_script(R"sql(
INSERT INTO novels (id, title) VALUES ('n2', '新书');
INSERT INTO bible_locations (id, novel_id, name) VALUES ('loc-1', 'n2', '江南');
INSERT INTO unified_characters (id, novel_id, name) VALUES ('c1', 'n2', '冒名');
INSERT INTO triples (id, novel_id, subject, predicate, object) VALUES ('shared', 'n2', '沈月', '守护', '玉佩');
INSERT INTO triple_tags (novel_id, triple_id, tag) VALUES ('n2', 'shared', '支线');
INSERT INTO foreshadows (id, novel_id, description) VALUES ('hook', 'n2', '另一条');
DELETE FROM triples WHERE novel_id = 'n2' AND id = 'shared';
)sql");
  // The second book's loc-1 has another name, so this also shows that it didn't overwrite the
  // first.
  EXPECT_EQ(value("SELECT name FROM bible_locations WHERE novel_id = 'n1' AND id = 'loc-1'"),
            "青云山");
  // Two tags existed before the delete. Zero left would mean the cascade matched on the triple id
  // alone, two that it didn't run.
  EXPECT_EQ(value("SELECT COUNT(*) FROM triple_tags"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM unified_characters WHERE id = 'c1'"), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM foreshadows WHERE id = 'hook'"), 2);
}

}  // namespace
