#include <string>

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

}  // namespace
