#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/foreshadowing_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "support/logging/log_capture.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

class ForeshadowingRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  void store_payload(const std::string& payload) {
    db_->get_connection().execute("INSERT OR REPLACE INTO novel_foreshadow_registry (novel_id, payload) VALUES ('n1', ?)",
                                  json::array({payload}));
    db_->get_connection().commit();
  }
  SqliteWritesBypass bypass_;
};

TEST_F(ForeshadowingRepositoryTest, RoundTripsTheDocumentAndMirrorsEachHook) {
  SqliteForeshadowingRepository repository(*db_);
  auto registry = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(registry.id(), "fr-n1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM novel_foreshadow_registry"), 0);  // reading writes nothing

  registry.register_(Foreshadowing("f1", 3, "玉佩的来历", ImportanceLevel::kHigh, ForeshadowingStatus::kPlanted, 9));
  registry.register_(Foreshadowing("f2", 4, "师父的旧伤", ImportanceLevel::kLow));
  registry.add_subtext_entry(SubtextLedgerEntry({.id = "s1", .chapter = 4, .character_id = "c1",
                                                 .question = "她为何沉默？", .suggested_resolve_chapter = 8,
                                                 .importance = "high", .is_priority_for_chapter = true}));
  repository.save(registry);
  registry.mark_resolved("f1", 8);
  repository.save(registry);

  const auto read = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(read.foreshadowings(), registry.foreshadowings());
  EXPECT_EQ(read.subtext_entries(), registry.subtext_entries());
  const auto mirror = db_->fetch_one("SELECT * FROM foreshadows WHERE id = 'f1'").value();
  EXPECT_EQ(mirror["status"], "resolved");
  EXPECT_EQ(mirror["resolved_chapter"], 8);
  EXPECT_EQ(mirror["due_chapter"], 9);
  EXPECT_EQ(mirror["importance"], 3);
  const auto payload = db_->fetch_one("SELECT payload FROM novel_foreshadow_registry").value()["payload"];
  EXPECT_NE(payload.get<std::string>().find("玉佩的来历"), std::string::npos);  // stored unescaped

  EXPECT_EQ(repository.get_planted_sql("n1").size(), 1u);
  EXPECT_TRUE(repository.get_overdue_sql("n1", 20).empty());
  repository.delete_(NovelId("n1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows"), 0);
  EXPECT_TRUE(repository.get_by_novel_id(NovelId("n1"))->foreshadowings().empty());
}

TEST_F(ForeshadowingRepositoryTest, OlderDocumentFormsAreRead) {
  store_payload(R"({"id": "r", "novel_id": "n1", "foreshadowings": [
      {"id": "a", "planted_in_chapter": 3.0, "description": "d", "importance": 2, "status": "planted",
       "suggested_resolve_chapter": "", "resolved_in_chapter": null},
      {"id": "b", "planted_in_chapter": "3", "description": "d", "importance": 1, "status": "planted",
       "suggested_resolve_chapter": " 7 "}],
    "subtext_entries": [{"id": "s", "chapter": 2, "question": " ", "hidden_clue": "  门后的人 ",
       "status": "pending", "created_at": "2026-01-02T03:04:05"}]})");
  const auto registry = SqliteForeshadowingRepository(*db_).get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(registry.id(), "r");
  EXPECT_EQ(registry.get_by_id("a")->planted_in_chapter(), 3);
  EXPECT_FALSE(registry.get_by_id("a")->suggested_resolve_chapter());
  EXPECT_EQ(registry.get_by_id("b")->planted_in_chapter(), 3);
  EXPECT_EQ(registry.get_by_id("b")->suggested_resolve_chapter(), 7);
  const auto entry = registry.get_subtext_entry_by_id("s").value();
  EXPECT_EQ(entry.question(), "门后的人");
  EXPECT_EQ(entry.importance(), "medium");
  EXPECT_FALSE(entry.is_priority_for_chapter());
}

TEST_F(ForeshadowingRepositoryTest, UnreadableDocumentsReadAsEmptyRegistries) {
  const struct {
    const char* payload;
    const char* message;
  } rows[] = {
      {R"({"subtext_entries": []})", "Missing required fields: id, novel_id, foreshadowings"},
      {R"({"id": "r", "novel_id": "n1", "foreshadowings": {"a": 1}})",
       "Invalid foreshadowing registry data format: foreshadowings must be a list"},
      {"not json", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    if (row.message != nullptr) {
      try {
        ForeshadowingMapper::from_dict(ordered_json::parse(row.payload));
        ADD_FAILURE();
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), row.message);
      }
    }
    store_payload(row.payload);
    LogCapture capture;
    const auto registry = SqliteForeshadowingRepository(*db_).get_by_novel_id(NovelId("n1")).value();
    EXPECT_EQ(registry.id(), "fr-n1");
    EXPECT_TRUE(registry.foreshadowings().empty());
    // The document the next save overwrites is kept in the log, whole.
    EXPECT_TRUE(capture.contains("Invalid foreshadow registry JSON for novel n1: ")) << capture.dump();
    EXPECT_TRUE(capture.contains(row.payload)) << capture.dump();
  }
}

// Fault: one unreadable hook made the whole registry read as empty, and the
// next save then replaced the document, dropping every hook.
TEST_F(ForeshadowingRepositoryTest, AnUnreadableEntryIsLeftOutAndKeptByEverySave) {
  const char* bad_chapter = R"({"id": "bad1", "planted_in_chapter": true, "description": "d", "importance": 2,
      "status": "planted"})";
  const char* bad_importance = R"({"id": "bad2", "planted_in_chapter": 1, "description": "d", "importance": 7,
      "status": "planted"})";
  for (const char* item : {bad_chapter, bad_importance}) {
    try {
      ForeshadowingMapper::from_dict(ordered_json{{"id", "r"}, {"novel_id", "n1"},
                                                  {"foreshadowings", ordered_json::array({ordered_json::parse(item)})}});
      ADD_FAILURE() << item;
    } catch (const std::invalid_argument&) {
    }
  }
  store_payload(std::string(R"({"id": "r", "novel_id": "n1", "foreshadowings": [)") + bad_chapter +
                R"(, {"id": "good", "planted_in_chapter": 2, "description": "玉佩", "importance": 2,
                "status": "planted"}, )" + bad_importance + R"(], "subtext_entries": [{"id": "s-bad", "chapter": 1}]})");
  SqliteForeshadowingRepository repository(*db_);
  LogCapture capture;
  auto registry = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(registry.id(), "r");
  ASSERT_EQ(registry.foreshadowings().size(), 1u);
  EXPECT_EQ(registry.foreshadowings()[0].id(), "good");
  EXPECT_TRUE(capture.contains("has unreadable entries, kept as stored")) << capture.dump();

  registry.register_(Foreshadowing("new", 5, "师父的旧伤", ImportanceLevel::kLow));
  repository.save(registry);
  const ordered_json document =
      ordered_json::parse(db_->fetch_one("SELECT payload FROM novel_foreshadow_registry")->at("payload").get<std::string>());
  std::vector<std::string> ids;
  for (const auto& item : document["foreshadowings"]) ids.push_back(item["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "new", "bad1", "bad2"}));
  EXPECT_EQ(document["foreshadowings"][2], ordered_json::parse(bad_chapter));
  EXPECT_EQ(document["subtext_entries"].size(), 1u);
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->foreshadowings().size(), 2u);
}

// A change stores what a save of the registry read back stores (the same
// document text, the same mirror rows but for their stamps), and writes the
// mirror rows of the hooks it changed only.
TEST_F(ForeshadowingRepositoryTest, AChangeStoresWhatAWholeSaveStores) {
  SqliteForeshadowingRepository repository(*db_);
  const NovelId novel("n1");
  auto payload = [&] { return db_->fetch_one("SELECT payload FROM novel_foreshadow_registry")->at("payload"); };
  auto mirror = [&] {
    json rows = json::array();
    for (json row : db_->fetch_all("SELECT * FROM foreshadows WHERE novel_id = 'n1' ORDER BY id")) {
      row.erase("updated_at");
      rows.push_back(std::move(row));
    }
    return rows;
  };
  auto expect_as_whole_save = [&] {
    const json changed_payload = payload();
    const json changed_mirror = mirror();
    repository.save(repository.get_by_novel_id(novel).value());
    EXPECT_EQ(payload(), changed_payload);
    EXPECT_EQ(mirror(), changed_mirror);
  };

  ForeshadowingRegistry registry("fr-n1", novel);
  registry.register_(Foreshadowing("f1", 3, "玉佩的来历", ImportanceLevel::kHigh, ForeshadowingStatus::kPlanted, 9));
  registry.register_(Foreshadowing("f2", 4, "师父的旧伤", ImportanceLevel::kLow));
  registry.add_subtext_entry(SubtextLedgerEntry({.id = "s1", .chapter = 4, .character_id = "c1", .question = "为何沉默？"}));
  repository.save(registry);
  // An entry no reader can read stays in the document through every change.
  db_->get_connection().execute(
      "UPDATE novel_foreshadow_registry SET payload = json_insert(payload, '$.foreshadowings[#]', "
      "json('{\"id\": \"bad1\", \"planted_in_chapter\": true}'))");
  db_->get_connection().execute("UPDATE foreshadows SET updated_at = 'untouched' WHERE id = 'f2'");
  db_->get_connection().commit();

  ASSERT_TRUE(repository.change(novel, [](ForeshadowingRegistry& ledger) {
    ledger.register_(Foreshadowing("f3", 5, "井底的钟声", ImportanceLevel::kMedium));
    ledger.mark_resolved("f1", 6);
  }));
  EXPECT_EQ(db_->fetch_one("SELECT updated_at FROM foreshadows WHERE id = 'f2'")->at("updated_at"), "untouched");
  EXPECT_EQ(db_->fetch_one("SELECT status FROM foreshadows WHERE id = 'f1'")->at("status"), "resolved");
  EXPECT_NE(payload().get<std::string>().find("bad1"), std::string::npos);
  expect_as_whole_save();

  ASSERT_TRUE(repository.change(novel, [](ForeshadowingRegistry& ledger) {
    ledger.register_(Foreshadowing("f4", 7, "残卷", ImportanceLevel::kCritical, ForeshadowingStatus::kPlanted, 20));
  }));
  ASSERT_TRUE(repository.change(novel, [](ForeshadowingRegistry&) {}));
  expect_as_whole_save();
  EXPECT_EQ(mirror().size(), 4u);
  EXPECT_NE(payload().get<std::string>().find("bad1"), std::string::npos);
}

// Fault: the mirror rows were keyed by hook id alone, so a hook id reused by
// another book updated the first book's row.
TEST_F(ForeshadowingRepositoryTest, TheSameHookIdInTwoBooksIsTwoRows) {
  add_novel("n2");
  SqliteForeshadowingRepository repository(*db_);
  for (const char* novel : {"n1", "n2"}) {
    ForeshadowingRegistry registry(std::string("r-") + novel, NovelId(novel));
    registry.register_(Foreshadowing("hook", 3, std::string("伏笔 of ") + novel, ImportanceLevel::kHigh));
    repository.save(registry);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows WHERE id = 'hook'"), 2);
  EXPECT_EQ(db_->fetch_one("SELECT description FROM foreshadows WHERE novel_id = 'n1'")->at("description"), "伏笔 of n1");
  EXPECT_EQ(repository.get_planted_sql("n2").size(), 1u);
}

TEST_F(ForeshadowingRepositoryTest, MissingNovelsReadNothingAndRefuseSaves) {
  SqliteForeshadowingRepository repository(*db_);
  store_payload(R"({"id": "r", "novel_id": "n1", "foreshadowings": []})");
  db_->get_connection().execute("PRAGMA foreign_keys = OFF");
  db_->get_connection().execute("DELETE FROM novels WHERE id = 'n1'");
  db_->get_connection().commit();
  db_->get_connection().execute("PRAGMA foreign_keys = ON");
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
  try {
    repository.save(ForeshadowingRegistry("r", NovelId("n2")));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Novel n2 does not exist");
  }
}

TEST_F(ForeshadowingRepositoryTest, DuplicateIdsInAStoredDocumentReachTheCaller) {
  store_payload(R"({"id": "r", "novel_id": "n1", "foreshadowings": [
      {"id": "a", "planted_in_chapter": 1, "description": "d", "importance": 2, "status": "planted"},
      {"id": "a", "planted_in_chapter": 2, "description": "d", "importance": 2, "status": "planted"}]})");
  EXPECT_THROW(SqliteForeshadowingRepository(*db_).get_by_novel_id(NovelId("n1")), InvalidOperationError);
}

}  // namespace

namespace {

class QueuedForeshadowingTest : public QueuedWriteTest {};

// Off the writer thread a save travels as one batch: the document and its
// mirror rows land together once the writer has run it.
TEST_F(QueuedForeshadowingTest, QueuedSaveLandsWholeAtTheWriter) {
  {
    SqliteWritesBypass bypass;
    add_novel("n1");
  }
  SqliteForeshadowingRepository repository(*db_);
  ForeshadowingRegistry registry("fr-n1", NovelId("n1"));
  for (int i = 1; i <= 150; ++i) {
    registry.register_(Foreshadowing("f" + std::to_string(i), i, "线索", ImportanceLevel::kMedium));
  }
  repository.save(registry);
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows"), 150);
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->foreshadowing_count(), 150u);
  repository.delete_(NovelId("n1"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows"), 0);
}

}  // namespace
