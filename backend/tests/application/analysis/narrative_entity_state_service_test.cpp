/*
 * Replays stored narrative events over an entity's base attributes and checks the state read back
 * at chosen chapters. The fixture builds two SQLite repositories on the database its base class
 * opens, and the service works through both. The test creates one character, appends events for
 * chapters 2 and 3, waits for idle(), and then asks for the state as of chapters 1, 2 and 3.
 */
#include "application/analysis/narrative_entity_state_service.h"

#include <gtest/gtest.h>

#include "application/analysis/analysis_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

namespace vellumor::application {
namespace {

using PlainJson = nlohmann::json;

class EntityStateTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    entities_ = std::make_unique<persistence::SqliteEntityBaseRepository>(*db_);
    events_ = std::make_unique<persistence::SqliteNarrativeEventRepository>(*db_);
    service_ = std::make_unique<NarrativeEntityStateServiceImpl>(*entities_, *events_);
  }
  void TearDown() override {
    ASSERT_TRUE(idle());
    AnalysisTest::TearDown();
  }
  std::unique_ptr<persistence::SqliteEntityBaseRepository> entities_;
  std::unique_ptr<persistence::SqliteNarrativeEventRepository> events_;
  std::unique_ptr<NarrativeEntityStateServiceImpl> service_;
};

TEST_F(EntityStateTest, MutationsReplayInOrder) {
  const std::string id = entities_->create(
      "n1", "character", "林舟", PlainJson{{"mood", "calm"}, {"weapon", "刀"}, {"scar", "左臂"}});
  // A null entity leaves entity_id out altogether, and such a mutation applies to the character
  // under test.
  auto mutation = [](const char* attribute, const char* action, PlainJson value,
                     PlainJson entity = nullptr) {
    PlainJson m = {{"attribute", attribute}, {"action", action}, {"value", std::move(value)}};
    if (!entity.is_null()) m["entity_id"] = entity;
    return m;
  };
  // The append turns the plain string 刀 into the list [剑] instead of keeping both, and the mood
  // change names another entity, so this character stays calm.
  events_->append_event("n1", 2, "",
                        PlainJson::array({mutation("weapon", "append", "剑"),
                                          mutation("mood", "add", "angry", "other")}));
  events_->append_event("n1", 3, "",
                        PlainJson::array({mutation("items", "append_unique", "玉"),
                                          mutation("items", "append_unique", "玉")}));
  // Of these four just the scar removal has an effect: ghost was never set, shout changes nothing,
  // and the last mutation names no attribute.
  events_->append_event(
      "n1", 3, "",
      PlainJson::array({mutation("scar", "remove", nullptr), mutation("ghost", "remove", nullptr),
                        mutation("mood", "shout", "x"),
                        PlainJson{{"action", "add"}, {"value", 1}}}));
  ASSERT_TRUE(idle());
  struct Case {
    int chapter;
    PlainJson expected;
  };
  const Case kCases[] = {
      {1, {{"mood", "calm"}, {"weapon", "刀"}, {"scar", "左臂"}}},
      {2, {{"mood", "calm"}, {"weapon", PlainJson::array({"剑"})}, {"scar", "左臂"}}},
      {3,
       {{"mood", "calm"},
        {"weapon", PlainJson::array({"剑"})},
        {"items", PlainJson::array({"玉"})}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chapter);
    EXPECT_EQ(service_->get_state(id, c.chapter), c.expected);
  }
  // A novel id other than the entity's own gives no state, just as an unknown entity id does.
  EXPECT_FALSE(service_->get_state(id, 3, std::string("n2")).has_value());
  EXPECT_FALSE(service_->get_state("missing", 3).has_value());
}

}  // namespace
}  // namespace vellumor::application
