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

TEST_F(TimelineRepositoryTest, DocumentIsEscapedAndReadsBackUnchanged) {
  SqliteTimelineRepository repository(*db_);
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
  TimelineRegistry registry("t1", NovelId("n1"));
  registry.add_event(TimelineEvent("e1", 3, "林远下山", "三日后", "relative"));
  repository.save(registry);
  registry.add_event(TimelineEvent("e2", 1, "拜师", "春分", "absolute"));
  repository.save(registry);

  const std::string stored = db_->fetch_one("SELECT data FROM timeline_registries")->at("data");
  EXPECT_EQ(stored.find("林远"), std::string::npos);
  EXPECT_NE(stored.find("\\u6797"), std::string::npos);
  EXPECT_EQ(stored.find(", "), std::string::npos);  // minified
  const auto read = repository.get_by_novel_id(NovelId("n1")).value();
  EXPECT_EQ(read.id(), "t1");
  EXPECT_EQ(read.events, registry.events);

  db_->get_connection().execute(
      "UPDATE timeline_registries SET data = json('{\"id\":\"t1\",\"novel_id\":\"n1\",\"events\":[{\"id\":\"x\","
      "\"chapter_number\":0,\"event\":\"e\",\"timestamp\":\"t\",\"timestamp_type\":\"vague\"}]}')");
  db_->get_connection().commit();
  EXPECT_THROW(repository.get_by_novel_id(NovelId("n1")), std::invalid_argument);

  repository.delete_(NovelId("n1"));
  EXPECT_FALSE(repository.get_by_novel_id(NovelId("n1")));
}

// The stored text after each append is the text a save of the registry read
// back writes: the append is a cheaper road to the same document.
TEST_F(TimelineRepositoryTest, AppendedEventsStoreWhatAWholeSaveStores) {
  SqliteTimelineRepository repository(*db_);
  const NovelId novel("n1");
  auto stored = [&] { return db_->fetch_one("SELECT data FROM timeline_registries WHERE novel_id = 'n1'")->at("data"); };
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
  std::vector<TimelineEvent> batch = {TimelineEvent("e2", 2, "他说：\"走\"\\ 🐉", "三日后", "relative"),
                                      TimelineEvent("e2", 2, "同名事件\n换行", "春分", "absolute")};
  for (int i = 0; i < 120; ++i) batch.emplace_back("b" + std::to_string(i), 3, "事" + std::to_string(i), "某日", "vague");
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

}  // namespace
