#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;

namespace {

class TimelineRepositoryTest : public DatabaseTest {};

TEST_F(TimelineRepositoryTest, EventsAreRowsAndReadBackUnchanged) {
  SqliteTimelineRepository repository(*db_);
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
  TimelineRegistry registry("t1", NovelId("n1"));
  registry.add_event(TimelineEvent("e1", 3, "林远下山", "三日后", "relative"));
  repository.save(registry);
  registry.add_event(TimelineEvent("e2", 1, "拜师", "春分", "absolute"));
  repository.save(registry);

  // A save replaces the events, in their order; the registry's own row
  // keeps its id and no events.
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events WHERE novel_id = 'n1'"), 2);
  const std::string stored = db_->fetch_one("SELECT data FROM timeline_registries")->at("data");
  EXPECT_EQ(stored.find("events"), std::string::npos);
  const auto read = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(read.id(), "t1");
  EXPECT_EQ(read.events, registry.events);

  db_->get_connection().execute("UPDATE timeline_events SET chapter_number = 0 WHERE id = 'e2'");
  db_->get_connection().commit();
  EXPECT_THROW(repository.get_by_novel_id(NovelId("n1")), std::invalid_argument);

  repository.delete_(NovelId("n1"));
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events"), 0);
}

// The stored rows after each append are the rows a save of the registry read
// back writes: the append is a cheaper road to the same time line.
TEST_F(TimelineRepositoryTest, AppendedEventsStoreWhatAWholeSaveStores) {
  SqliteTimelineRepository repository(*db_);
  const NovelId novel("n1");
  auto stored = [&] {
    const std::string header =
        db_->fetch_one("SELECT data FROM timeline_registries WHERE novel_id = 'n1'")->at("data");
    return header +
           json(db_->fetch_all("SELECT id, chapter_number, event, timestamp, timestamp_type "
                               "FROM timeline_events WHERE novel_id = 'n1' ORDER BY seq"))
               .dump();
  };
  auto expect_as_whole_save = [&](const std::vector<TimelineEvent>& expected) {
    const std::string appended = stored();
    const auto read = repository.get_by_novel_id(novel).value();
    EXPECT_EQ(read.events, expected);
    repository.save(read);
    EXPECT_EQ(stored(), appended);
  };

  std::vector<TimelineEvent> expected = {TimelineEvent("e1", 1, "拜师", "第1章", "vague")};
  repository.append_events(novel, expected);  // no timeline yet: one is begun
  const std::string first_id = repository.get_by_novel_id(novel)->id();
  EXPECT_FALSE(first_id.empty());
  expect_as_whole_save(expected);

  // Texts that JSON escapes, a character outside the BMP, and more events
  // than one statement takes.
  std::vector<TimelineEvent> batch = {
      TimelineEvent("e2", 2, "他说：\"走\"\\ 🐉", "三日后", "relative"),
      TimelineEvent("e2", 2, "同名事件\n换行", "春分", "absolute")};
  for (int i = 0; i < 120; ++i)
    batch.emplace_back("b" + std::to_string(i), 3, "事" + std::to_string(i), "某日", "vague");
  repository.append_events(novel, batch);
  expected.insert(expected.end(), batch.begin(), batch.end());
  expect_as_whole_save(expected);

  // A whole save in between (an edit of the registry), then an append.
  auto edited = repository.get_by_novel_id(novel).value();
  edited.events.erase(edited.events.begin());
  repository.save(edited);
  expected.erase(expected.begin());
  repository.append_events(novel, {TimelineEvent("e9", 9, "下山", "第9章", "vague")});
  expected.emplace_back("e9", 9, "下山", "第9章", "vague");
  expect_as_whole_save(expected);
  EXPECT_EQ(repository.get_by_novel_id(novel)->id(), first_id);

  repository.append_events(novel, {});
  EXPECT_EQ(repository.get_by_novel_id(novel)->events, expected);
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n2")));
}

// A book stored before the events were rows: its whole document is moved
// to rows when the new program opens the file, every event kept in order,
// and the time line goes on from there. A document that was unreadable stays
// as it was and fails its reading as before.
TEST_F(TimelineRepositoryTest, AWholeDocumentOfAnOlderProgramBecomesRows) {
  auto run_sql = [&](const std::string& sql, const json& params = json::array()) {
    db_->get_connection().execute(sql, params);
    db_->get_connection().commit();
  };
  json events = json::array();
  std::vector<TimelineEvent> expected;
  for (int i = 1; i <= 120; ++i) {
    expected.emplace_back("e" + std::to_string(i), i, "第" + std::to_string(i) + "件事：\"走\"\n🐉",
                          "某日", "vague");
    events.push_back({{"id", expected.back().id},
                      {"chapter_number", i},
                      {"event", expected.back().event},
                      {"timestamp", "某日"},
                      {"timestamp_type", "vague"}});
  }
  const json whole = {{"id", "t-old"}, {"novel_id", "n1"}, {"events", events}};
  const json lacking = {
      {"id", "t-bad"},
      {"novel_id", "n2"},
      {"events", json::array({{{"id", "x"}, {"chapter_number", 1}, {"event", "无时"}}})}};
  run_sql(
      "DELETE FROM migrations_applied WHERE migration_file = 'move_timeline_events_to_rows.sql'");
  run_sql(
      "INSERT INTO timeline_registries (novel_id, data) VALUES ('n1', json(?)), ('n2', json(?)), "
      "('n3', ?)",
      json::array({whole.dump(), lacking.dump(), "{不是 JSON"}));
  db_.reset();
  db_ = open();

  SqliteTimelineRepository repository(*db_);
  const auto read = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(read.id(), "t-old");
  EXPECT_EQ(read.events, expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_registries WHERE data LIKE '%events%'"), 0);
  repository.append_events(NovelId("n1"), {TimelineEvent("e121", 121, "下山", "次日", "relative")});
  expected.emplace_back("e121", 121, "下山", "次日", "relative");
  EXPECT_EQ(repository.get_by_novel_id(NovelId("n1"))->events, expected);
  EXPECT_THROW(repository.get_by_novel_id(NovelId("n2")), std::invalid_argument);
  EXPECT_THROW(repository.get_by_novel_id(NovelId("n3")), nlohmann::json::exception);

  // Opened once more, nothing is moved twice.
  db_.reset();
  db_ = open();
  EXPECT_EQ(SqliteTimelineRepository(*db_).get_by_novel_id(NovelId("n1"))->events, expected);
}

}  // namespace
