/*
 * Exercises the foreshadowing repository, which keeps a registry in three places: a document per
 * novel in novel_foreshadow_registry, one row per hook in foreshadow_hooks, and a mirror row per
 * readable hook in foreshadows. Tests go in through save or change, or plant raw text with SQL,
 * then compare the registry read back with the rows themselves. Much of the weight is on damaged
 * or older data, which must survive reading and writing. The last fixture sends the same writes
 * through the queue, where a test must wait for the writer before it looks.
 */
#include <set>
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
  // Plants document text as given, around save and its checks, so it may be malformed or in an
  // older form. It replaces the novel's document but leaves any rows in foreshadow_hooks alone.
  void store_payload(const std::string& payload) {
    db_->get_connection().execute(
        "INSERT OR REPLACE INTO novel_foreshadow_registry (novel_id, payload) VALUES ('n1', ?)",
        json::array({payload}));
    db_->get_connection().commit();
  }
  // The stored hook entries, in their rows' order.
  ordered_json stored_hooks() {
    ordered_json hooks = ordered_json::array();
    for (const auto& row : db_->fetch_all(
             "SELECT entry FROM foreshadow_hooks WHERE novel_id = 'n1' ORDER BY position")) {
      // Parsed as ordered_json, whose comparison also heeds the order of keys, so a test that
      // compares entries notices reordered fields too.
      hooks.push_back(ordered_json::parse(row["entry"].get<std::string>()));
    }
    return hooks;
  }
  // Held for the whole test so that saves and changes run at once on this thread and the SQL after
  // them sees their result.
  SqliteWritesBypass bypass_;
};

TEST_F(ForeshadowingRepositoryTest, RoundTripsTheDocumentAndMirrorsEachHook) {
  SqliteForeshadowingRepository repository(*db_);
  // With no document stored, the read still gives a registry, empty and with an id made from the
  // novel's.
  auto registry = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(registry.id(), "fr-n1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM novel_foreshadow_registry"), 0);  // reading writes nothing

  registry.register_(Foreshadowing("f1", 3, "玉佩的来历", ImportanceLevel::kHigh,
                                   ForeshadowingStatus::kPlanted, 9));
  registry.register_(Foreshadowing("f2", 4, "师父的旧伤", ImportanceLevel::kLow));
  registry.add_subtext_entry(SubtextLedgerEntry({.id = "s1",
                                                 .chapter = 4,
                                                 .character_id = "c1",
                                                 .question = "她为何沉默？",
                                                 .suggested_resolve_chapter = 8,
                                                 .importance = "high",
                                                 .is_priority_for_chapter = true}));
  repository.save(registry);
  // Saving again after the hook is resolved must update its rows in place; the counts below would
  // show 3 or more hook rows if the second save added to the first.
  registry.mark_resolved("f1", 8);
  repository.save(registry);

  const auto read = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(read.foreshadowings(), registry.foreshadowings());
  EXPECT_EQ(read.subtext_entries(), registry.subtext_entries());
  // The mirror flattens the hook into columns: the suggested chapter 9 becomes due_chapter, and
  // kHigh is stored as 3.
  const auto mirror = db_->fetch_one("SELECT * FROM foreshadows WHERE id = 'f1'").value();
  EXPECT_EQ(mirror["status"], "resolved");
  EXPECT_EQ(mirror["resolved_chapter"], 8);
  EXPECT_EQ(mirror["due_chapter"], 9);
  EXPECT_EQ(mirror["importance"], 3);
  // One row a hook, stored unescaped; the document keeps the rest.
  const auto hook =
      db_->fetch_one("SELECT entry FROM foreshadow_hooks WHERE position = 0").value()["entry"];
  EXPECT_NE(hook.get<std::string>().find("玉佩的来历"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks"), 2);
  const auto payload =
      db_->fetch_one("SELECT payload FROM novel_foreshadow_registry").value()["payload"];
  // Hooks live in their rows, so the document's own list stays empty, while the subtext entries
  // remain inside the document.
  EXPECT_EQ(ordered_json::parse(payload.get<std::string>())["foreshadowings"],
            ordered_json::array());
  EXPECT_NE(payload.get<std::string>().find("她为何沉默？"), std::string::npos);

  // Only f2 is still planted, since f1 was resolved. Nothing is overdue at chapter 20 either: f1
  // was due at 9 but is resolved, and f2 has no due chapter.
  EXPECT_EQ(repository.get_planted_sql("n1").size(), 1u);
  EXPECT_TRUE(repository.get_overdue_sql("n1", 20).empty());
  // Deleting must clear the document, the hook rows and the mirror together; a hook row left
  // behind would bring the hook back in the read below.
  repository.delete_(NovelId("n1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks"), 0);
  EXPECT_TRUE(repository.get_by_novel_id(NovelId("n1"))->foreshadowings().empty());
}

TEST_F(ForeshadowingRepositoryTest, OlderDocumentFormsAreRead) {
  // Collects looser forms of the fields: a chapter as 3.0 or as "3", a suggested chapter that is
  // blank or padded as " 7 ", and a subtext entry whose question is only a space.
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
  // A blank question is replaced by the hidden clue with its outer spaces trimmed. The missing
  // importance and priority flag take the defaults checked next.
  EXPECT_EQ(entry.question(), "门后的人");
  EXPECT_EQ(entry.importance(), "medium");
  EXPECT_FALSE(entry.is_priority_for_chapter());
}

TEST_F(ForeshadowingRepositoryTest, UnreadableDocumentsReadAsEmptyRegistries) {
  const struct {
    const char* payload;
    // The exact text the mapper throws for this payload, or null where the payload is not JSON and
    // so cannot be parsed for the mapper at all.
    const char* message;
  } rows[] = {
      {R"({"subtext_entries": []})",
       "伏笔登记的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这"
       "个问题（缺少字段：id, novel_id, foreshadowings）"},
      {R"({"id": "r", "novel_id": "n1", "foreshadowings": {"a": 1}})",
       "伏笔登记的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢复，并反馈这"
       "个问题（foreshadowings 不是列表）"},
      {"not json", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    if (row.message != nullptr) {
      try {
        // Called directly, the mapper refuses a document of the wrong shape. The repository below
        // meets the same payload and must turn that into an empty registry with a log entry.
        ForeshadowingMapper::from_dict(ordered_json::parse(row.payload));
        ADD_FAILURE();
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), row.message);
      }
    }
    store_payload(row.payload);
    LogCapture capture;
    const auto registry =
        SqliteForeshadowingRepository(*db_).get_by_novel_id(NovelId("n1")).value();
    // The id is the one made for a novel without a document, even for the payload that carries the
    // id "r": nothing is taken from a refused document.
    EXPECT_EQ(registry.id(), "fr-n1");
    EXPECT_TRUE(registry.foreshadowings().empty());
    // The document the next save overwrites is kept in the log, whole.
    EXPECT_TRUE(capture.contains("Invalid foreshadow registry JSON for novel n1: "))
        << capture.dump();
    EXPECT_TRUE(capture.contains(row.payload)) << capture.dump();
  }
}

// Fault: one unreadable hook made the whole registry read as empty, and the
// next save then replaced the document, dropping every hook.
TEST_F(ForeshadowingRepositoryTest, AnUnreadableEntryIsLeftOutAndKeptByEverySave) {
  // The chapter is a boolean, which must not be read as the number 1.
  const char* bad_chapter =
      R"({"id": "bad1", "planted_in_chapter": true, "description": "d", "importance": 2,
      "status": "planted"})";
  // The chapter is fine here, but 7 is no importance level, so the entry fails on a different
  // field from the first.
  const char* bad_importance =
      R"({"id": "bad2", "planted_in_chapter": 1, "description": "d", "importance": 7,
      "status": "planted"})";
  // Shows that each entry is refused by the mapper, so the tolerance seen below comes from how the
  // repository reads a stored document.
  for (const char* item : {bad_chapter, bad_importance}) {
    try {
      ForeshadowingMapper::from_dict(
          ordered_json{{"id", "r"},
                       {"novel_id", "n1"},
                       {"foreshadowings", ordered_json::array({ordered_json::parse(item)})}});
      ADD_FAILURE() << item;
    } catch (const std::invalid_argument&) {
      // The refusal each bad entry must meet when read alone.
    }
  }
  // The readable hook stands between the two damaged ones, so reading can neither stop at the
  // first failure nor keep only what came before it. The subtext entry has no question and is
  // unreadable too.
  store_payload(std::string(R"({"id": "r", "novel_id": "n1", "foreshadowings": [)") + bad_chapter +
                R"(, {"id": "good", "planted_in_chapter": 2, "description": "玉佩", "importance": 2,
                "status": "planted"}, )" +
                bad_importance + R"(], "subtext_entries": [{"id": "s-bad", "chapter": 1}]})");
  SqliteForeshadowingRepository repository(*db_);
  LogCapture capture;
  auto registry = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(registry.id(), "r");
  // The document keeps its own id and its one readable hook, unlike a document of the wrong shape,
  // which is given up as a whole.
  ASSERT_EQ(registry.foreshadowings().size(), 1u);
  EXPECT_EQ(registry.foreshadowings()[0].id(), "good");
  EXPECT_TRUE(capture.contains("has unreadable entries, kept as stored")) << capture.dump();

  registry.register_(Foreshadowing("new", 5, "师父的旧伤", ImportanceLevel::kLow));
  repository.save(registry);
  const ordered_json document =
      ordered_json::parse(db_->fetch_one("SELECT payload FROM novel_foreshadow_registry")
                              ->at("payload")
                              .get<std::string>());
  const ordered_json hooks = stored_hooks();
  std::vector<std::string> ids;
  for (const auto& item : hooks) ids.push_back(item["id"].get<std::string>());
  // A save writes the readable hooks first and the damaged ones after them, in their old order:
  // bad1, good, bad2 plus the new hook becomes good, new, bad1, bad2.
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "new", "bad1", "bad2"}));
  // The damaged entry is the same as it was before the save, fields and values alike.
  EXPECT_EQ(hooks[2], ordered_json::parse(bad_chapter));
  // The unreadable subtext entry is kept as well, inside the document, since only hooks have rows
  // of their own.
  EXPECT_EQ(document["subtext_entries"].size(), 1u);
  // Four entries are stored, but only "good" and "new" can be read.
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->foreshadowings().size(), 2u);
}

// A change stores what a save of the registry read back stores (the same
// document text and hook entries, the same mirror rows but for their
// stamps), and writes the hook and mirror rows of the hooks it changed only.
TEST_F(ForeshadowingRepositoryTest, AChangeStoresWhatAWholeSaveStores) {
  SqliteForeshadowingRepository repository(*db_);
  const NovelId novel("n1");
  auto payload = [&] {
    return db_->fetch_one("SELECT payload FROM novel_foreshadow_registry")->at("payload");
  };
  // The entries as a set: a damaged entry's row may stand anywhere, and the
  // order of the hooks read is compared by reading them.
  auto entries = [&] {
    std::multiset<std::string> texts;
    for (const auto& entry : stored_hooks()) texts.insert(entry.dump());
    return texts;
  };
  auto mirror = [&] {
    json rows = json::array();
    for (json row : db_->fetch_all("SELECT * FROM foreshadows WHERE novel_id = 'n1' ORDER BY id")) {
      // The stamp is dropped because two writes of the same content may differ in it.
      row.erase("updated_at");
      rows.push_back(std::move(row));
    }
    return rows;
  };
  // Takes what the last change left, then reads the registry, saves it whole and compares. The
  // copies must be taken before the save, which writes over the same rows. Equal results show that
  // a change and a whole save end in the same stored state.
  auto expect_as_whole_save = [&] {
    const json changed_payload = payload();
    const auto changed_entries = entries();
    const json changed_mirror = mirror();
    const auto read = repository.get_by_novel_id(novel).value();
    repository.save(read);
    EXPECT_EQ(payload(), changed_payload);
    EXPECT_EQ(entries(), changed_entries);
    EXPECT_EQ(mirror(), changed_mirror);
    EXPECT_EQ(repository.get_by_novel_id(novel)->foreshadowings(), read.foreshadowings());
  };

  ForeshadowingRegistry registry("fr-n1", novel);
  registry.register_(Foreshadowing("f1", 3, "玉佩的来历", ImportanceLevel::kHigh,
                                   ForeshadowingStatus::kPlanted, 9));
  registry.register_(Foreshadowing("f2", 4, "师父的旧伤", ImportanceLevel::kLow));
  registry.add_subtext_entry(SubtextLedgerEntry(
      {.id = "s1", .chapter = 4, .character_id = "c1", .question = "为何沉默？"}));
  // The hooks take positions 0 and 1 in the order they were registered, which the SQL below relies
  // on: the damaged entry goes to 2, and the row at 1 is f2's.
  repository.save(registry);
  // An entry no reader can read stays stored through every change.
  db_->get_connection().execute(
      "INSERT INTO foreshadow_hooks (novel_id, position, entry) VALUES "
      "('n1', 2, '{\"id\": \"bad1\", \"planted_in_chapter\": true}')");
  // Marks f2's mirror row, and next its hook row, with a value the repository would not write
  // itself. If the change rewrote either row, the mark would be gone.
  db_->get_connection().execute("UPDATE foreshadows SET updated_at = 'untouched' WHERE id = 'f2'");
  db_->get_connection().execute(
      "UPDATE foreshadow_hooks SET entry = json_set(entry, '$.mark', 'untouched') "
      "WHERE position = 1");
  db_->get_connection().commit();

  // Adds f3 and resolves f1 without touching f2, so a new row, a changed row and one left alone
  // are all covered by a single change.
  ASSERT_TRUE(repository.change(novel, [](ForeshadowingRegistry& ledger) {
    ledger.register_(Foreshadowing("f3", 5, "井底的钟声", ImportanceLevel::kMedium));
    ledger.mark_resolved("f1", 6);
  }));
  EXPECT_EQ(db_->fetch_one("SELECT updated_at FROM foreshadows WHERE id = 'f2'")->at("updated_at"),
            "untouched");
  EXPECT_EQ(db_->fetch_one("SELECT status FROM foreshadows WHERE id = 'f1'")->at("status"),
            "resolved");
  // The row of the hook left alone was not written again.
  EXPECT_EQ(stored_hooks()[1].value("mark", ""), "untouched");
  // The mark has done its work and must go before the comparison, which expects the stored entries
  // to be just what a whole save writes.
  db_->get_connection().execute(
      "UPDATE foreshadow_hooks SET entry = json_remove(entry, '$.mark') WHERE position = 1");
  db_->get_connection().commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks WHERE entry LIKE '%bad1%'"), 1);
  expect_as_whole_save();

  ASSERT_TRUE(repository.change(novel, [](ForeshadowingRegistry& ledger) {
    ledger.register_(Foreshadowing("f4", 7, "残卷", ImportanceLevel::kCritical,
                                   ForeshadowingStatus::kPlanted, 20));
  }));
  // A change that alters nothing still reports success, and must leave the stored state equal to a
  // whole save.
  ASSERT_TRUE(repository.change(novel, [](ForeshadowingRegistry&) {}));
  expect_as_whole_save();
  // The mirror has f1 to f4 only. The damaged entry has no mirror row but does keep its hook row,
  // hence 5 rows in foreshadow_hooks.
  EXPECT_EQ(mirror().size(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks WHERE entry LIKE '%bad1%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks"), 5);
}

// A book stored before the hooks were rows: its whole document is moved to
// rows when the new program opens the file, every hook kept in order (a
// damaged one as it was), and the ledger goes on from there.
TEST_F(ForeshadowingRepositoryTest, AWholeDocumentOfAnOlderProgramBecomesRows) {
  ordered_json hooks = ordered_json::array();
  std::vector<std::string> ids;
  for (int i = 1; i <= 300; ++i) {
    ids.push_back("f" + std::to_string(i));
    // The quotes, line break and emoji check that the move to rows keeps escaped and multi-byte
    // text. Importance runs through 1 to 4, and each third hook is resolved: f3 has importance 1 +
    // 3 % 4 = 4 and is resolved in chapter 3 + 5 = 8.
    hooks.push_back({{"id", ids.back()},
                     {"planted_in_chapter", i},
                     {"description", "伏笔\"" + std::to_string(i) + "\"\n🐉"},
                     {"importance", 1 + i % 4},
                     {"status", i % 3 == 0 ? "resolved" : "planted"},
                     {"suggested_resolve_chapter", i + 10},
                     {"resolved_in_chapter", i % 3 == 0 ? ordered_json(i + 5) : ordered_json()}});
  }
  const ordered_json damaged = {{"id", "bad"}, {"planted_in_chapter", true}};
  hooks.push_back(damaged);
  // An entry that is not even an object, only a JSON string. It has no id to go by, yet must be
  // moved like the others.
  hooks.push_back("一句话");
  const ordered_json subtext = ordered_json::array({{{"id", "s1"},
                                                     {"chapter", 2},
                                                     {"question", "门后的人"},
                                                     {"status", "pending"},
                                                     {"created_at", "2026-01-02T03:04:05"}}});
  store_payload(ordered_json{
      {"id", "r-old"}, {"novel_id", "n1"}, {"foreshadowings", hooks}, {"subtext_entries", subtext}}
                    .dump());
  // Forgetting that the migration was applied makes the next opening of the database run it again,
  // now over the whole document planted above.
  db_->get_connection().execute(
      "DELETE FROM migrations_applied WHERE migration_file = 'move_foreshadow_hooks_to_rows.sql'");
  db_->get_connection().commit();
  // The database is closed before it is opened again, and the repository is built only afterwards,
  // because it refers to the object held by db_.
  db_.reset();
  db_ = open();

  SqliteForeshadowingRepository repository(*db_);
  auto read = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(read.id(), "r-old");
  std::vector<std::string> read_ids;
  for (const auto& hook : read.foreshadowings()) read_ids.push_back(hook.id());
  // The two damaged entries are left out of the read, so exactly the 300 good ids remain, in their
  // old order.
  EXPECT_EQ(read_ids, ids);
  EXPECT_EQ(read.get_by_id("f3")->resolved_in_chapter(), 8);
  EXPECT_EQ(read.get_by_id("f7")->description(), "伏笔\"7\"\n🐉");
  ASSERT_TRUE(read.get_subtext_entry_by_id("s1"));
  EXPECT_EQ(read.get_subtext_entry_by_id("s1")->question(), "门后的人");
  // All 302 entries became rows in document order, the damaged object and the bare string
  // included.
  EXPECT_EQ(stored_hooks(), hooks);
  const auto payload =
      ordered_json::parse(db_->fetch_one("SELECT payload FROM novel_foreshadow_registry")
                              ->at("payload")
                              .get<std::string>());
  // The list in the document must be empty after the move, or the hooks would be stored both there
  // and in the rows.
  EXPECT_EQ(payload["foreshadowings"], ordered_json::array());

  // A change writes the new hook's row and leaves the moved ones, the
  // damaged among them, as they are.
  ASSERT_TRUE(repository.change(NovelId("n1"), [](ForeshadowingRegistry& ledger) {
    ledger.register_(Foreshadowing("f301", 301, "新伏笔", ImportanceLevel::kHigh));
  }));
  // Index 300 is the 301st readable hook, f301. Its row comes after the two damaged ones, which is
  // why it is appended to the end of the expected entries.
  hooks.push_back(ForeshadowingMapper::to_dict(
      repository.get_by_novel_id(NovelId("n1")).value())["foreshadowings"][300]);
  EXPECT_EQ(stored_hooks(), hooks);
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->foreshadowing_count(), 301u);

  // Hooks a later write put inside the document again are read after the
  // rows and moved to rows by the next change.
  db_->get_connection().execute(
      "UPDATE novel_foreshadow_registry SET payload = json_insert(payload, '$.foreshadowings[#]', "
      "json('{\"id\": \"f302\", \"planted_in_chapter\": 9, \"description\": \"d\", \"importance\": "
      "2, "
      "\"status\": \"planted\"}'))");
  db_->get_connection().commit();
  // Read straight from the document, before any change has moved it to a row.
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->foreshadowings().back().id(), "f302");
  // The callback does nothing, so this shows that the move does not depend on the hook being
  // edited.
  ASSERT_TRUE(repository.change(NovelId("n1"), [](ForeshadowingRegistry&) {}));
  // 300 moved hooks, 2 damaged entries, f301 and f302 make 304 rows; without the damaged two, 302
  // can be read.
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks"), 304);
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->foreshadowing_count(), 302u);
  // The bare string is stored as JSON text, so its quotation marks are part of the entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks WHERE entry = '\"一句话\"'"), 1);
}

// A damaged copy stored under a hook's id: a change of the hook keeps the
// hook and drops the copy, as a save of the whole document did, instead of
// writing the hook into the copy's row and reading two hooks of one id next.
TEST_F(ForeshadowingRepositoryTest, ADamagedCopyUnderAHooksIdIsDroppedByAChange) {
  SqliteForeshadowingRepository repository(*db_);
  ForeshadowingRegistry registry("fr-n1", NovelId("n1"));
  registry.register_(Foreshadowing("f1", 3, "玉佩的来历", ImportanceLevel::kHigh));
  repository.save(registry);
  // Moves the real hook to position 1 so that the damaged copy can take position 0. A search by id
  // in row order then meets the copy first, which is the case that could go wrong.
  db_->get_connection().execute("UPDATE foreshadow_hooks SET position = 1 WHERE position = 0");
  db_->get_connection().execute(
      "INSERT INTO foreshadow_hooks (novel_id, position, entry) VALUES "
      "('n1', 0, '{\"id\": \"f1\", \"planted_in_chapter\": true}')");
  db_->get_connection().commit();

  ASSERT_TRUE(repository.change(
      NovelId("n1"), [](ForeshadowingRegistry& ledger) { ledger.mark_resolved("f1", 8); }));
  const auto read = repository.get_by_novel_id(NovelId("n1")).value();
  ASSERT_EQ(read.foreshadowing_count(), 1u);
  EXPECT_EQ(read.get_by_id("f1")->resolved_in_chapter(), 8);
  // One row in all: the damaged copy was dropped, though an unreadable entry whose id belongs to
  // no readable hook is kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadow_hooks"), 1);
}

// Fault: the mirror rows were keyed by hook id alone, so a hook id reused by
// another book updated the first book's row.
TEST_F(ForeshadowingRepositoryTest, TheSameHookIdInTwoBooksIsTwoRows) {
  add_novel("n2");
  SqliteForeshadowingRepository repository(*db_);
  // Both books use the id "hook" but different descriptions, so a row overwritten by the second
  // save would show in the text as well as in the count.
  for (const char* novel : {"n1", "n2"}) {
    ForeshadowingRegistry registry(std::string("r-") + novel, NovelId(novel));
    registry.register_(
        Foreshadowing("hook", 3, std::string("伏笔 of ") + novel, ImportanceLevel::kHigh));
    repository.save(registry);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows WHERE id = 'hook'"), 2);
  EXPECT_EQ(db_->fetch_one("SELECT description FROM foreshadows WHERE novel_id = 'n1'")
                ->at("description"),
            "伏笔 of n1");
  EXPECT_EQ(repository.get_planted_sql("n2").size(), 1u);
}

TEST_F(ForeshadowingRepositoryTest, MissingNovelsReadNothingAndRefuseSaves) {
  SqliteForeshadowingRepository repository(*db_);
  store_payload(R"({"id": "r", "novel_id": "n1", "foreshadowings": []})");
  db_->get_connection().execute("PRAGMA foreign_keys = OFF");
  db_->get_connection().execute("DELETE FROM novels WHERE id = 'n1'");
  db_->get_connection().commit();
  db_->get_connection().execute("PRAGMA foreign_keys = ON");
  // The stored document alone is not enough: without its novel the read gives no registry, not an
  // empty one.
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
  try {
    // Novel n2 was never added, so the save must refuse it with a message that names it.
    repository.save(ForeshadowingRegistry("r", NovelId("n2")));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Novel n2 does not exist");
  }
}

TEST_F(ForeshadowingRepositoryTest, DuplicateIdsInAStoredDocumentReachTheCaller) {
  // Each entry can be read by itself, so neither is set aside as damaged. The clash appears only
  // when both are in one registry, and that error is thrown to the caller instead of being logged
  // and read as an empty registry.
  store_payload(R"({"id": "r", "novel_id": "n1", "foreshadowings": [
      {"id": "a", "planted_in_chapter": 1, "description": "d", "importance": 2, "status": "planted"},
      {"id": "a", "planted_in_chapter": 2, "description": "d", "importance": 2, "status": "planted"}]})");
  EXPECT_THROW(SqliteForeshadowingRepository(*db_).get_by_novel_id(NovelId("n1")),
               InvalidOperationError);
}

}  // namespace

namespace {

// Takes its set-up from the queued fixture and holds no bypass member, so saves here go through
// the writer.
class QueuedForeshadowingTest : public QueuedWriteTest {};

// Off the writer thread a save travels as one batch: the document and its
// mirror rows land together once the writer has run it.
TEST_F(QueuedForeshadowingTest, QueuedSaveLandsWholeAtTheWriter) {
  {
    // The bypass ends with this block. The novel is stored directly, while the saves after it take
    // the queue.
    SqliteWritesBypass bypass;
    add_novel("n1");
  }
  SqliteForeshadowingRepository repository(*db_);
  ForeshadowingRegistry registry("fr-n1", NovelId("n1"));
  for (int i = 1; i <= 150; ++i) {
    registry.register_(Foreshadowing("f" + std::to_string(i), i, "线索", ImportanceLevel::kMedium));
  }
  repository.save(registry);
  // The save may return before the writer has run the batch, so the queue must be idle before
  // anything is counted. The same holds for the delete below.
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows"), 150);
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->foreshadowing_count(), 150u);
  repository.delete_(NovelId("n1"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM foreshadows"), 0);
}

}  // namespace
