// The Variable Hub as the real backend program keeps it: novel creation
// mirrors the setup keys, the backfill route copies facts of books the Hub
// never saw, and the variable and binding routes answer their shapes.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "interfaces/api/manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

// Prefix of the routes under test; helpers wrap it in std::string before appending, since two char
// pointers cannot be added.
constexpr const char* kPrompts = "/api/v1/llm-control/prompts";

// Pairs HTTP calls with direct SQL on the same database file, so a test can check what was stored
// as well as what a route answered, and can plant rows that no route created.
class VariableHubRoutesTest : public ManuscriptHttpTest {
 protected:
  // Runs `sql` on the backend's database file with a connection of our own;
  // returns the first column of every row as text.
  static std::vector<std::string> sql(const std::string& statement) {
    // Each call opens its own connection and closes it before returning, so no lock of ours
    // outlasts the call while the backend goes on using the file.
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_open((backend_->data_dir() / "vellumor.db").c_str(), &db), SQLITE_OK);
    // The backend has the same file open. A lock it holds is waited out for up to 5 seconds;
    // otherwise SQLITE_BUSY would end the loop below just as the end of the rows does.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* prepared = nullptr;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // prepare the code therefore runs on, and the null test in the loop keeps it from stepping a
    // statement that does not exist.
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // An INSERT does its work in the first step and gives SQLITE_DONE, so the same helper also
    // writes rows and then returns an empty vector.
    while (prepared != nullptr && sqlite3_step(prepared) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(prepared, 0);
      // The text belongs to the statement and is gone after the next step, hence the copy. SQL
      // NULL comes back as "", the same as an empty text.
      rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    // The order matters: sqlite3_close refuses to close a connection that still has an unfinalized
    // statement.
    sqlite3_finalize(prepared);
    sqlite3_close(db);
    return rows;
  }

  // The tests send an empty object or a null novel_id to cover the stored books, and a string to
  // name one book.
  static Answer backfill(const Json& body) {
    return call("POST", std::string(kPrompts) + "/variables/backfill", body);
  }
};

TEST_F(VariableHubRoutesTest, NovelCreationMirrorsSetupKeysAndBackfillFillsOnlyWhatIsMissing) {
  // The request leaves out the words per chapter, yet 2500 is expected below: the mirror takes in
  // defaults as well as the fields sent.
  create_novel(
      "hub-n1",
      Json{{"premise", "少年入山。"}, {"genre", "东方玄幻/仙侠"}, {"target_chapters", 120}});
  // The genre is split at the slash: "东方玄幻/仙侠" gives major "东方玄幻", theme "仙侠" and the whole text
  // as label. Values are stored as JSON, so texts keep their quotes and 120 has none. ORDER BY
  // makes the comparison with a fixed list possible.
  EXPECT_EQ(
      sql("SELECT variable_key || '=' || value_json FROM variable_values "
          "WHERE scope_key = 'novel_id:hub-n1' AND is_current = 1 ORDER BY variable_key"),
      (std::vector<std::string>{
          "novel.genre_label=\"东方玄幻/仙侠\"", "novel.genre_major=\"东方玄幻\"",
          "novel.genre_theme=\"仙侠\"", "novel.premise=\"少年入山。\"", "novel.target_chapters=120",
          "novel.target_words_per_chapter=2500", "novel.title=\"书 hub-n1\""}));

  // A book stored before the Hub existed has no values yet.
  sql("INSERT INTO novels (id, title, premise, target_chapters) VALUES ('hub-old', '旧书', "
      "'旧设定', 30)");
  auto first = backfill(Json::object());
  ASSERT_EQ(first.status, 200) << first.body.dump();
  // At least hub-n1 and hub-old are seen; a lower bound leaves room for further books in the
  // database. The backfilled count is exactly 1, because hub-n1 got its values when it was
  // created.
  EXPECT_GE(first.body["novels_seen"].get<int>(), 2);
  EXPECT_EQ(first.body["novels_backfilled"], 1);
  EXPECT_GE(first.body["values_written"].get<int>(), 4);
  EXPECT_EQ(first.body["errors"], Json::array());
  EXPECT_EQ(sql("SELECT value_json FROM variable_values WHERE scope_key = 'novel_id:hub-old' "
                "AND variable_key = 'novel.setup.premise'"),
            std::vector<std::string>{"\"旧设定\""});

  // A second run must change nothing: what the first one wrote is now counted under
  // skipped_existing.
  auto second = backfill(Json{{"novel_id", nullptr}});
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["values_written"], 0);
  EXPECT_EQ(second.body["novels_backfilled"], 0);
  EXPECT_GT(second.body["skipped_existing"].get<int>(), 0);
  EXPECT_EQ(second.body["errors"], Json::array());
}

TEST_F(VariableHubRoutesTest, BackfillOfOneNovelAndBadIds) {
  create_novel("hub-n2");
  auto one = backfill(Json{{"novel_id", "hub-n2"}});
  ASSERT_EQ(one.status, 200);
  // Comparing the dumped text pins the order of the keys as well as their values. The three
  // skipped values are those that creation had already mirrored.
  EXPECT_EQ(
      one.body.dump(),
      R"({"novels_seen":1,"novels_backfilled":0,"values_written":0,"skipped_existing":3,"errors":[]})");

  // An unknown id does not fail the request. It counts as seen, writes nothing and leaves its
  // message in errors.
  auto unknown = backfill(Json{{"novel_id", "hub-none"}});
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body.dump(),
            R"({"novels_seen":1,"novels_backfilled":0,"values_written":0,"skipped_existing":0,)"
            R"("errors":["hub-none: 小说“hub-none”不存在，可能已被删除，请刷新后重试"]})");

  // A blank id is bad input, not a server failure.
  auto blank = backfill(Json{{"novel_id", "   "}});
  EXPECT_EQ(blank.status, 422) << blank.body.dump();
}

TEST_F(VariableHubRoutesTest, BackfillReadsTheStoredBibleAndWorldbuilding) {
  create_novel("hub-bible");
  // These rows go straight into the tables, past the routes, so the backfill is what has to bring
  // them into the Hub.
  sql("INSERT INTO bibles (id, novel_id) VALUES ('hub-b', 'hub-bible')");
  sql("INSERT INTO unified_characters (id, novel_id, name, description) VALUES ('hub-c', "
      "'hub-bible', '林川', '少年')");
  sql("INSERT INTO bible_locations (id, novel_id, name) VALUES ('hub-l', 'hub-bible', '青石镇')");
  sql("INSERT INTO bible_style_notes (id, novel_id, category, content) VALUES ('hub-s', "
      "'hub-bible', '语气', '冷峻')");
  sql("INSERT INTO worldbuilding (id, novel_id, dimensions) VALUES "
      "('hub-w', 'hub-bible', '{\"society\":{\"politics\":\"三国鼎立\"}}')");

  auto first = backfill(Json{{"novel_id", "hub-bible"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["errors"], Json::array());
  // One source row can feed several keys: the single character fills both the list and the
  // protagonist, and the "society" dimension gets a key beside the whole worldbuilding. The filter
  // leaves out the setup keys written at creation.
  EXPECT_EQ(
      sql("SELECT variable_key FROM variable_values WHERE scope_key = 'novel_id:hub-bible' "
          "AND (variable_key LIKE 'novel.characters.%' OR variable_key LIKE 'novel.locations.%' "
          "OR variable_key IN ('novel.style.guide', 'novel.worldbuilding', "
          "'novel.worldbuilding.society')) "
          "ORDER BY variable_key"),
      (std::vector<std::string>{"novel.characters.list", "novel.characters.protagonist",
                                "novel.locations.list", "novel.style.guide", "novel.worldbuilding",
                                "novel.worldbuilding.society"}));
  EXPECT_EQ(sql("SELECT value_json FROM variable_values WHERE scope_key = 'novel_id:hub-bible' "
                "AND variable_key = 'novel.style.guide'"),
            std::vector<std::string>{"\"语气: 冷峻\""});

  auto second = backfill(Json{{"novel_id", "hub-bible"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["values_written"], 0);
  // Nothing is lost or counted twice: what the first run skipped plus what it wrote is what the
  // second run skips.
  EXPECT_EQ(second.body["skipped_existing"],
            first.body["skipped_existing"].get<int>() + first.body["values_written"].get<int>());
}

TEST_F(VariableHubRoutesTest, VariableListAndNodeBindings) {
  auto variables = call("GET", std::string(kPrompts) + "/variables");
  ASSERT_EQ(variables.status, 200);
  ASSERT_TRUE(variables.body.is_array());
  EXPECT_FALSE(variables.body.empty());
  // Filtering the list by an unknown node gives an empty array, whereas asking for that node's
  // bindings below gives 404.
  EXPECT_EQ(call("GET", std::string(kPrompts) + "/variables?node_key=no-such-node").body,
            Json::array());

  auto by_key = call("GET", std::string(kPrompts) + "/chapter-summarizer/bindings");
  ASSERT_EQ(by_key.status, 200) << by_key.body.dump();
  EXPECT_EQ(by_key.body["node_key"], "chapter-summarizer");
  EXPECT_EQ(by_key.body["binding_count"], by_key.body["bindings"].size());
  // The path segment may be a node's key or its id. The id is read from the node itself, and both
  // forms must lead to the same node.
  const std::string node_id = call("GET", std::string(kPrompts) + "/chapter-summarizer").body["id"];
  auto by_id = call("GET", std::string(kPrompts) + "/" + node_id + "/bindings");
  ASSERT_EQ(by_id.status, 200);
  EXPECT_EQ(by_id.body["node_key"], "chapter-summarizer");
  EXPECT_EQ(by_id.body["node_name"], by_key.body["node_name"]);

  auto missing = call("GET", std::string(kPrompts) + "/no-such-node/bindings");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["message"], "提示词节点“no-such-node”不存在，可能已被删除，请刷新后重试");
}

}  // namespace
