#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain::evolution;
using nlohmann::json;

namespace {

class EvolutionRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  static ChapterEvolutionSnapshot snapshot(const std::string& id, int chapter, const std::string& status = "active") {
    ChapterEvolutionSnapshot s;
    s.snapshot_id = id;
    s.novel_id = "n1";
    s.branch_id = "main";
    s.chapter_number = chapter;
    s.status = status;
    return s;
  }
  SqliteWritesBypass bypass_;
};

TEST_F(EvolutionRepositoryTest, ResavingKeepsPlaceAndNeitherRelogsActionsNorDuplicatesConflicts) {
  SqliteEvolutionRepository repository(*db_);
  auto s = snapshot("s1", 3);
  s.delta_actions = {EvolutionAction{"a1", "COMPLETE_EVENT", {{"event_id", "e1"}}}};
  s.conflicts = {{{"type", "PATCH"}, {"message", "补丁失效"}}, {{"message", "无类型"}}, {{"conflict_id", "k1"}}};
  s.ending_state.completed_events.push_back("e1");
  repository.save(s);
  auto again = s;
  again.chapter_number = 9;
  again.created_at = "later";
  repository.save(again);

  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_action_log"), 1);
  // The log names the action; its payload is stored once, in the snapshot.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_action_log WHERE action_type = 'COMPLETE_EVENT' "
                  "AND payload_json = '{}' AND source_ref_json = '[]' AND snapshot_id = 's1'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_conflicts"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_conflicts WHERE conflict_type = 'PATCH'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_conflicts WHERE conflict_type = 'REDUCER_ERROR'"), 2);
  const auto read = repository.get_by_id("s1").value();
  EXPECT_EQ(read.chapter_number, 3);
  EXPECT_EQ(read.created_at, s.created_at);
  EXPECT_EQ(read.ending_state.completed_events, Document::array({"e1"}));
  EXPECT_EQ(read.delta_actions.at(0).payload["event_id"], "e1");
  EXPECT_TRUE(repository.update_conflict_resolution("k1", "resolved"));
  EXPECT_FALSE(repository.update_conflict_resolution("nope", "resolved"));
}

TEST_F(EvolutionRepositoryTest, StaleBlockedAndActiveReads) {
  SqliteEvolutionRepository repository(*db_);
  for (int chapter = 1; chapter <= 6; ++chapter) repository.save(snapshot("s" + std::to_string(chapter), chapter));
  EXPECT_EQ(repository.mark_stale_from("n1", "main", 5), 2);
  EXPECT_EQ(repository.mark_stale_from("n1", "main", 5), 0);
  EXPECT_FALSE(repository.get_by_chapter("n1", "main", 5));
  EXPECT_EQ(repository.get_latest_active_before("n1", "main", 7)->chapter_number, 4);

  repository.mark_blocked("s4", {{{"message", "冲突"}}});
  repository.mark_blocked("missing", {{{"message", "冲突"}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_conflicts"), 1);
  EXPECT_EQ(repository.get_by_chapter("n1", "main", 4)->status, "blocked");
  EXPECT_EQ(repository.get_latest_active("n1")->chapter_number, 3);
  const auto counts = repository.count_by_status("n1");
  EXPECT_EQ(counts.at("active"), 3);
  EXPECT_EQ(counts.at("stale"), 2);
  EXPECT_EQ(counts.at("blocked"), 1);

  repository.update_overrides("s4", Document::array({{{"op", "add"}, {"path", "/x"}, {"value", 1}}}),
                              {{"completed_events", {"e9"}}});
  const auto unblocked = repository.get_by_id("s4").value();
  EXPECT_EQ(unblocked.status, "active");
  EXPECT_EQ(unblocked.ending_state.completed_events, Document::array({"e9"}));
  EXPECT_EQ(unblocked.conflicts.size(), 1u);
  EXPECT_EQ(repository.list_snapshots("n1", "main", "stale").size(), 2u);

  db_->get_connection().execute("UPDATE chapter_evolution_snapshots SET opening_state_json = 'oops' WHERE snapshot_id = 's1'");
  db_->get_connection().commit();
  EXPECT_TRUE(repository.get_by_id("s1")->opening_state.characters.empty());
}

}  // namespace
