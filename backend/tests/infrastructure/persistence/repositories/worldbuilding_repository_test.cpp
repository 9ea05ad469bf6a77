/*
 * Covers how worldbuilding records are stored and read back, how odd stored content is normalized,
 * and how an older table gains its missing columns. Repository tests save through a repository
 * built over the fixture's database path and the field contract loaded from the source tree. The
 * migration test instead opens a hand-made database of its own.
 */
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/worldbuilding_contract.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain::bible;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

DimensionFields source_contract() {
  return read_worldbuilding_contract(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                     "shared" / "taxonomy" / "worldbuilding_contract_cn_v1.yaml");
}

// The repository receives a pointer to contract_, so it must not outlive the fixture. The bypass
// is a member and is thus already in force when SetUp adds the novel.
class WorldbuildingRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  WorldbuildingRepository repository() { return WorldbuildingRepository(db_path(), &contract_); }
  SqliteWritesBypass bypass_;
  DimensionFields contract_ = source_contract();
};

// Compares the YAML contract with the built-in list, so a field added, renamed or moved in just
// one of them fails here.
TEST(WorldbuildingContractTest, OurContractListsTheSixteenFieldsInOrder) {
  EXPECT_EQ(source_contract(), scalar_dimension_fields());
}

TEST_F(WorldbuildingRepositoryTest, SaveAndReadBack) {
  auto repository = this->repository();
  EXPECT_FALSE(repository.get_by_novel_id("n1"));
  Worldbuilding world = make_worldbuilding("w1", "n1");
  // The zero is not kept: a saved record reads back with schema version 2.
  world.schema_version = 0;
  world.power_system = "灵根";
  world.dimensions = ordered_json{{"society", {{"politics", "三国鼎立"}, {"guilds", "商会"}}}};
  repository.save(world);

  const Worldbuilding read = repository.get_by_novel_id("n1").value();
  EXPECT_EQ(read.schema_version, 2);
  EXPECT_EQ(read.power_system, "灵根");
  EXPECT_EQ(read.created_at, world.created_at);
  EXPECT_EQ(read.dimensions.at("society"),
            (ordered_json{{"politics", "三国鼎立"}, {"guilds", "商会"}}));
  EXPECT_EQ(read.dimensions.at("core_rules").at("power_system"),
            "灵根");  // filled from the scalars

  // A different id for the same novel replaces the stored record, since a novel has at most one.
  Worldbuilding replacement = make_worldbuilding("w2", "n1");
  repository.save(replacement);
  EXPECT_EQ(count("SELECT COUNT(*) FROM worldbuilding"), 1);
  repository.delete_by_novel_id("n1");
  EXPECT_FALSE(repository.get_by_novel_id("n1"));
}

TEST_F(WorldbuildingRepositoryTest, OddStoredValuesReadAsDefaults) {
  // Blank and empty fields are dropped, culture disappears once nothing is left in it, and x goes
  // because it is not an object. Only magic_tech survives, and version 0 reads as 1.
  db_->get_connection().execute(
      "INSERT INTO worldbuilding (id, novel_id, schema_version, dimensions, terrain) VALUES ('w', "
      "'n1', 0, ?, NULL)",
      json::array(
          {R"({"core_rules":{"power_system":" ","magic_tech":"符箓"},"culture":{"history":""},"x":[1]})"}));
  db_->get_connection().commit();
  const Worldbuilding read = repository().get_by_novel_id("n1").value();
  EXPECT_EQ(read.schema_version, 1);
  EXPECT_EQ(read.terrain, "");
  EXPECT_EQ(read.dimensions, (ordered_json{{"core_rules", {{"magic_tech", "符箓"}}}}));
}

TEST(WorldbuildingDimensionsTest, UndecodableDocumentsReadAsEmpty) {
  // The last two are valid JSON of the wrong shape: an array, and an object whose member is not
  // itself an object.
  for (const char* stored : {"", "not json", "[1,2]", "{\"a\":\"b\"}"}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(WorldbuildingRepository::decode_dimensions(stored), ordered_json::object());
  }
}

TEST(WorldbuildingMigrationTest, AnOlderTableGainsItsTwoColumnsOnce) {
  TempDir dir;
  const std::string path = (dir / "vellumor.db").string();
  {
    // The inner block closes this connection before the database is opened through
    // DatabaseConnection.
    auto connection = SqliteConnection::open(path, 1000);
    connection->execute_script(
        "CREATE TABLE worldbuilding (id TEXT PRIMARY KEY, novel_id TEXT NOT NULL UNIQUE, "
        "power_system TEXT DEFAULT '');"
        "INSERT INTO worldbuilding (id, novel_id, power_system) VALUES ('w', 'n1', '灵根');");
  }
  // The second opening must find both migrations recorded and add nothing, so the count stays at
  // 2.
  for (int open_count = 0; open_count < 2; ++open_count) {
    DatabaseConnection db(path, source_asset_dir());
    auto row =
        db.fetch_one("SELECT schema_version, dimensions FROM worldbuilding WHERE id = 'w'").value();
    EXPECT_EQ(row["schema_version"], 1);
    EXPECT_EQ(row["dimensions"], "{}");
    EXPECT_EQ(db.fetch_one("SELECT COUNT(*) AS n FROM migrations_applied WHERE migration_file LIKE "
                           "'add_worldbuilding_%'")
                  .value()["n"],
              2);
  }
}

}  // namespace
