// The worldbuilding routes on the real program: merged reads, the author's
// edits mirrored into the Variable Hub, and the refusals.

#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/manuscript_http_fixture.h"

using nlohmann::ordered_json;

namespace {

class WorldbuildingRoutesTest : public ManuscriptHttpTest {
 protected:
  static std::string base(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/worldbuilding";
  }
};

}  // namespace

TEST_F(WorldbuildingRoutesTest, PutThenGetShowsMergedSlicesAndHubValues) {
  create_novel("wb-put");
  ordered_json body = {
      {"core_rules", {{"power_system", "灵根决定修行上限"}, {"magic_tech", nullptr}}},
      {"geography", {{"terrain", "群岛散落海上"}}},
      {"society", {{"politics", "三国鼎立"}}},
      {"culture", {{"taboos", "不可直呼海神之名"}}},
      {"daily_life", {{"food_clothing", "以鱼为主食"}}}};
  auto put = call("PUT", base("wb-put"), body);
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["schema_version"], 2);
  EXPECT_EQ(put.body["core_rules"], (ordered_json{{"power_system", "灵根决定修行上限"}}));

  auto read = call("GET", base("wb-put"));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["id"], put.body["id"]);
  EXPECT_EQ(read.body["dimensions"]["culture"], (ordered_json{{"taboos", "不可直呼海神之名"}}));
  EXPECT_EQ(read.body["society"], (ordered_json{{"politics", "三国鼎立"}}));

  // Six worldbuilding variables of the novel's context, read from the
  // program's own database file.
  {
    vellumor::persistence::DatabaseConnection db((backend_->data_dir() / "vellumor.db").string(),
                                                 std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                     "backend" / "infrastructure" / "persistence" /
                                                     "database");
    auto rows = db.fetch_all(
        "SELECT variable_key FROM variable_values WHERE scope_key = ? AND is_current = 1 "
        "AND variable_key LIKE 'worldbuilding.%' ORDER BY variable_key",
        nlohmann::json::array({"novel_id:wb-put"}));
    std::string keys;
    for (const auto& row : rows) keys += row["variable_key"].get<std::string>() + " ";
    EXPECT_EQ(keys,
              "worldbuilding.content worldbuilding.core_rules worldbuilding.culture "
              "worldbuilding.daily_life "
              "worldbuilding.geography worldbuilding.society ");
  }

  // Only society changes; the rest stays.
  put = call("PUT", base("wb-put"), ordered_json{{"society", {{"economy", "以盐易物"}}}});
  EXPECT_EQ(put.body["society"], (ordered_json{{"economy", "以盐易物"}}));
  EXPECT_EQ(put.body["geography"], (ordered_json{{"terrain", "群岛散落海上"}}));

  // POST keeps the existing worldbuilding instead of blanking it.
  auto post = call("POST", base("wb-put"));
  ASSERT_EQ(post.status, 200);
  EXPECT_EQ(post.body["id"], read.body["id"]);
  EXPECT_EQ(call("GET", base("wb-put")).body["geography"],
            (ordered_json{{"terrain", "群岛散落海上"}}));
}

TEST_F(WorldbuildingRoutesTest, NovelWithoutWorldbuildingReadsABlankRecord) {
  create_novel("wb-none");
  auto read = call("GET", base("wb-none"));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["id"], "bible-wb-none");
  EXPECT_EQ(read.body["schema_version"], 2);
  EXPECT_EQ(read.body["daily_life"], ordered_json::object());
  EXPECT_EQ(read.body["created_at"].get<std::string>().back(), 'Z');
  // The read stored neither a worldbuilding nor a bible for the book.
  {
    vellumor::persistence::DatabaseConnection db((backend_->data_dir() / "vellumor.db").string(),
                                                 std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                     "backend" / "infrastructure" / "persistence" /
                                                     "database");
    for (const char* table : {"worldbuilding", "bibles"}) {
      const auto row = db.fetch_one(std::string("SELECT COUNT(*) AS n FROM ") + table +
                                    " WHERE novel_id = 'wb-none'");
      EXPECT_EQ(row->at("n"), 0) << table;
    }
  }

  auto post = call("POST", base("wb-none"));
  ASSERT_EQ(post.status, 200);
  EXPECT_EQ(post.body["id"].get<std::string>().size(), 15u);  // "wb-" + 12 hex digits
  EXPECT_EQ(post.body["core_rules"],
            (ordered_json{{"power_system", ""}, {"physics_rules", ""}, {"magic_tech", ""}}));
}

TEST_F(WorldbuildingRoutesTest, UnknownNovelAndBadDimensionsAreRefused) {
  // The read answered a blank record for a book that does not exist.
  const std::string unknown = "小说“wb-unknown”不存在，可能已被删除，请刷新后重试";
  expect_refusal(call("GET", base("wb-unknown")), 404, unknown);
  expect_refusal(call("PUT", base("wb-unknown"), ordered_json{{"society", {{"politics", "x"}}}}),
                 404, unknown);
  expect_refusal(call("POST", base("wb-unknown")), 404, unknown);
  create_novel("wb-bad");
  expect_refusal(call("PUT", base("wb-bad"), ordered_json{{"society", "三国鼎立"}}), 422,
                 "body.society");
}

TEST_F(WorldbuildingRoutesTest, AFieldTheAuthorClearsStaysCleared) {
  // Clearing every field of a dimension brought its old text back: the
  // flat columns kept it, and a dimension without text is read from them.
  create_novel("wb-clear");
  const ordered_json written = {
      {"core_rules",
       {{"power_system", "灵根决定修行上限"},
        {"physics_rules", "潮汐随月"},
        {"magic_tech", "符箓"}}},
      {"geography", {{"terrain", "群岛散落海上"}, {"climate", "四季温润"}}}};
  ASSERT_EQ(call("PUT", base("wb-clear"), written).status, 200);

  // The panel sends every field of the form, the cleared ones as "".
  const ordered_json cleared = {
      {"core_rules", {{"power_system", ""}, {"physics_rules", ""}, {"magic_tech", ""}}},
      {"geography", {{"terrain", ""}, {"climate", "四季温润"}}}};
  const auto put = call("PUT", base("wb-clear"), cleared);
  ASSERT_EQ(put.status, 200) << put.body.dump();
  const ordered_json blank_rules = {
      {"power_system", ""}, {"physics_rules", ""}, {"magic_tech", ""}};
  EXPECT_EQ(put.body["core_rules"], blank_rules);
  const auto read = call("GET", base("wb-clear"));
  EXPECT_EQ(read.body["core_rules"], blank_rules);
  EXPECT_EQ(read.body["geography"], (ordered_json{{"climate", "四季温润"}}));
}
