/*
 * Checks the two static helpers that read and rewrite the chapter JSON of a novel's snapshots.
 * Both work on a connection handed in by the caller, and the test itself commits after the writes.
 * One stored snapshot serves both tests: the write must accept exactly two column names, and the
 * read must stay within one novel.
 */
#include "infrastructure/persistence/repositories/snapshot_store.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/persistence_fixture.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

class SnapshotStoreTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO novel_snapshots (id, novel_id, trigger_type, name, chapter_pointers, "
        "bible_state, "
        "foreshadow_state, graph_state, branch_name) VALUES ('s1', 'n1', 'MANUAL', '存档', '[]', "
        "'{}', "
        "'{\"chapter\": 3}', '{\"chapter\": 3}', 'main')");
    connection.commit();
  }

  // Reads from row s1 only, and the name goes straight into the SQL, so pass literal column names.
  // The column must hold text: a null would make the conversion throw.
  std::string column(const std::string& name) {
    const auto row =
        db_->get_connection()
            .execute("SELECT " + name + " AS value FROM novel_snapshots WHERE id = 's1'")
            .fetchone();
    return (*row)["value"].get<std::string>();
  }
};

// The renumbering writes a column named by the caller into the statement's
// text: only the two columns that name chapters may pass.
TEST_F(SnapshotStoreTest, ChapterJsonWriteTakesOnlyTheTwoChapterColumns) {
  auto& connection = db_->get_connection();
  for (const char* kept : {"graph_state", "foreshadow_state"}) {
    SCOPED_TRACE(kept);
    SnapshotStore::set_chapter_json_within(connection, "s1", kept, R"({"chapter": 2})");
    EXPECT_EQ(column(kept), R"({"chapter": 2})");
  }
  // Real columns that hold no chapters, and strings that contain an allowed name inside a longer
  // piece of SQL. A check by prefix or substring would let the latter through, so the whole name
  // has to match.
  const char* kRefused[] = {"name", "bible_state", "name = 'x', graph_state",
                            "graph_state = NULL --", ""};
  for (const char* refused : kRefused) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(SnapshotStore::set_chapter_json_within(connection, "s1", refused, "{}"),
                 std::invalid_argument);
  }
  connection.commit();
  // The exception alone does not show that nothing was written, so the columns are read after the
  // commit; graph_state still has the 2 from the accepted write.
  EXPECT_EQ(column("name"), "存档");
  EXPECT_EQ(column("bible_state"), "{}");
  EXPECT_EQ(column("graph_state"), R"({"chapter": 2})");
}

TEST_F(SnapshotStoreTest, ChapterJsonRowsAreTheBooksOwn) {
  auto& connection = db_->get_connection();
  const auto rows = SnapshotStore::chapter_json_rows_within(connection, "n1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "s1");
  EXPECT_EQ(rows[0]["foreshadow_state"], R"({"chapter": 3})");
  // A novel without snapshots gives an empty result, not an error.
  EXPECT_TRUE(SnapshotStore::chapter_json_rows_within(connection, "n2").empty());
}

}  // namespace
