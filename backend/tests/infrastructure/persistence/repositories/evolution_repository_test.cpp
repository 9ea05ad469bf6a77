/*
 * Runs the evolution repository against the fixture's database. Snapshots of novel n1 go in
 * through save, come back through get_by_id and the chapter reads, and raw SQL on the same db_
 * checks what the rows hold or puts in text that save would not write. The tests cover what a
 * repeated save may change, how stale and blocked states steer the reads, how an ending state is
 * stored as a change from its opening, and how evidence shared by several actions is stored once.
 */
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
  // Fixes the novel and branch so a test varies only the id, chapter and status. The novel id must
  // stay the one SetUp adds.
  static ChapterEvolutionSnapshot snapshot(const std::string& id, int chapter,
                                           const std::string& status = "active") {
    ChapterEvolutionSnapshot s;
    s.snapshot_id = id;
    s.novel_id = "n1";
    s.branch_id = "main";
    s.chapter_number = chapter;
    s.status = status;
    return s;
  }
  // Lives as long as the test, so that writes run on this thread; no writer thread is running here
  // to take them.
  SqliteWritesBypass bypass_;
};

TEST_F(EvolutionRepositoryTest, ResavingKeepsPlaceAndNeitherRelogsActionsNorDuplicatesConflicts) {
  SqliteEvolutionRepository repository(*db_);
  auto s = snapshot("s1", 3);
  s.delta_actions = {EvolutionAction{"a1", "COMPLETE_EVENT", {{"event_id", "e1"}}}};
  // The three forms a conflict may arrive in: with a type, with a message only, and with nothing
  // but its own id. Only the first names its type.
  s.conflicts = {{{"type", "PATCH"}, {"message", "补丁失效"}},
                 {{"message", "无类型"}},
                 {{"conflict_id", "k1"}}};
  s.ending_state.completed_events.push_back("e1");
  repository.save(s);
  // Same snapshot_id, so the second save meets the stored row. The changed chapter and creation
  // stamp are there to be ignored: the row keeps chapter 3 and its first stamp.
  auto again = s;
  again.chapter_number = 9;
  again.created_at = "later";
  repository.save(again);

  // Two saves of the same action leave one log row, not two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_action_log"), 1);
  // The log names the action; its payload is stored once, in the snapshot.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM chapter_evolution_action_log WHERE action_type = 'COMPLETE_EVENT' "
          "AND payload_json = '{}' AND source_ref_json = '[]' AND snapshot_id = 's1'"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_conflicts"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_conflicts WHERE conflict_type = 'PATCH'"),
            1);
  // The message-only conflict and k1 both came without a type and fall back to REDUCER_ERROR; with
  // the one PATCH that makes the three counted above.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM chapter_evolution_conflicts WHERE conflict_type = 'REDUCER_ERROR'"),
      2);
  const auto read = repository.get_by_id("s1").value();
  EXPECT_EQ(read.chapter_number, 3);
  EXPECT_EQ(read.created_at, s.created_at);
  EXPECT_EQ(read.ending_state.completed_events, Document::array({"e1"}));
  EXPECT_EQ(read.delta_actions.at(0).payload["event_id"], "e1");
  // A conflict saved with its own conflict_id can be found by it later. The result tells whether a
  // conflict was matched, so an unknown id gives false instead of an error.
  EXPECT_TRUE(repository.update_conflict_resolution("k1", "resolved"));
  EXPECT_FALSE(repository.update_conflict_resolution("nope", "resolved"));
}

TEST_F(EvolutionRepositoryTest, StaleBlockedAndActiveReads) {
  SqliteEvolutionRepository repository(*db_);
  for (int chapter = 1; chapter <= 6; ++chapter)
    repository.save(snapshot("s" + std::to_string(chapter), chapter));
  // Chapters 5 and 6 are the two at or after 5. The second call counts 0 because rows already
  // stale are not counted again.
  EXPECT_EQ(repository.mark_stale_from("n1", "main", 5), 2);
  EXPECT_EQ(repository.mark_stale_from("n1", "main", 5), 0);
  // A chapter whose only snapshot is stale reads as having none, and the search backwards from 7
  // passes over 6 and 5 to reach 4.
  EXPECT_FALSE(repository.get_by_chapter("n1", "main", 5));
  EXPECT_EQ(repository.get_latest_active_before("n1", "main", 7)->chapter_number, 4);

  repository.mark_blocked("s4", {{{"message", "冲突"}}});
  // Blocking an unknown snapshot adds no conflict row, which is why the count below stays at 1.
  repository.mark_blocked("missing", {{{"message", "冲突"}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_conflicts"), 1);
  // Unlike a stale snapshot, a blocked one is still returned for its chapter, but it no longer
  // counts as active: with 4 blocked and 5 and 6 stale, the latest active is 3.
  EXPECT_EQ(repository.get_by_chapter("n1", "main", 4)->status, "blocked");
  EXPECT_EQ(repository.get_latest_active("n1")->chapter_number, 3);
  const auto counts = repository.count_by_status("n1");
  EXPECT_EQ(counts.at("active"), 3);
  EXPECT_EQ(counts.at("stale"), 2);
  EXPECT_EQ(counts.at("blocked"), 1);

  // Overriding a blocked snapshot makes it active again with the ending state given here. Its
  // conflict stays on record, so one is still read back.
  repository.update_overrides("s4",
                              Document::array({{{"op", "add"}, {"path", "/x"}, {"value", 1}}}),
                              {{"completed_events", {"e9"}}});
  const auto unblocked = repository.get_by_id("s4").value();
  EXPECT_EQ(unblocked.status, "active");
  EXPECT_EQ(unblocked.ending_state.completed_events, Document::array({"e9"}));
  EXPECT_EQ(unblocked.conflicts.size(), 1u);
  EXPECT_EQ(repository.list_snapshots("n1", "main", "stale").size(), 2u);

  // Text that is not JSON in a state column must cost only that state: the snapshot is still
  // returned, with an empty opening.
  db_->get_connection().execute(
      "UPDATE chapter_evolution_snapshots SET opening_state_json = 'oops' WHERE snapshot_id = "
      "'s1'");
  db_->get_connection().commit();
  EXPECT_TRUE(repository.get_by_id("s1")->opening_state.characters.empty());
}

// A chapter's story state at its end differs from its opening in what the
// chapter changed: stored as that change, each row still reads alone (the
// snapshots before it may be trimmed), and a row written whole reads as before.
TEST_F(EvolutionRepositoryTest, EndingStoredAsItsChangeFromTheOpeningReadsFromItsOwnRow) {
  SqliteEvolutionRepository repository(*db_);
  auto s = snapshot("s1", 2);
  // Thirty characters and thirty events make the opening large beside the few edits below, so the
  // size comparison further down means something.
  for (int i = 0; i < 30; ++i) {
    s.opening_state.characters["c" + std::to_string(i)] = {
        {"location", "城东第" + std::to_string(i) + "号宅院"}, {"status", "alive"}};
    s.opening_state.completed_events.push_back("event-" + std::to_string(i));
  }
  // Cloned so that the edits below do not reach the opening state, which is compared with the
  // stored one later.
  s.machine_state = s.opening_state.clone();
  // One edit of each kind the stored change must carry: a nested value replaced, the first list
  // item removed and a new one added at the end.
  s.machine_state.characters["c3"]["location"] = "渡口";
  s.machine_state.completed_events.erase(s.machine_state.completed_events.begin());
  s.machine_state.completed_events.push_back("event-new");
  s.ending_state = s.machine_state.clone();
  repository.save(s);
  // Chapter 1 is saved and then deleted, so s1 has no earlier snapshot to lean on when it is read.
  repository.save(snapshot("s0", 1));
  db_->get_connection().execute("DELETE FROM chapter_evolution_snapshots WHERE snapshot_id = 's0'");
  db_->get_connection().commit();

  const auto read = repository.get_by_id("s1").value();
  EXPECT_EQ(read.opening_state.to_dict(), s.opening_state.to_dict());
  EXPECT_EQ(read.ending_state.to_dict(), s.ending_state.to_dict());
  EXPECT_EQ(read.machine_state.to_dict(), s.machine_state.to_dict());
  // The stored ending must take less than a fifth of the opening's length. A row holding the
  // ending whole would be about as long as the opening and fail here.
  EXPECT_LT(count("SELECT length(ending_state_json) FROM chapter_evolution_snapshots WHERE "
                  "snapshot_id = 's1'") *
                5,
            count("SELECT length(opening_state_json) FROM chapter_evolution_snapshots WHERE "
                  "snapshot_id = 's1'"));

  // Corrections keep the reducer's own state: each is laid over it once.
  const Document first = Document::array(
      {{{"op", "replace"}, {"path", "/characters/c3/location"}, {"value", "旧宅"}}});
  // Built from the reducer's state with the single value the patch replaces, so the patch and the
  // resulting state passed to update_overrides agree.
  auto corrected = s.machine_state.to_dict();
  corrected["characters"]["c3"]["location"] = "旧宅";
  repository.update_overrides("s1", first, corrected);
  const auto overridden = repository.get_by_id("s1").value();
  EXPECT_EQ(overridden.ending_state.characters["c3"]["location"], "旧宅");
  EXPECT_EQ(overridden.machine_state.to_dict(), s.machine_state.to_dict())
      << "the reducer's state is kept";
  EXPECT_EQ(overridden.opening_state.to_dict(), s.opening_state.to_dict());

  const Document whole = s.ending_state.to_dict();
  // Puts the ending back in its whole form by raw SQL. The reader must tell this form from a
  // stored change and return it as it stands.
  db_->get_connection().execute(
      "UPDATE chapter_evolution_snapshots SET ending_state_json = ?, machine_state_json = '' "
      "WHERE snapshot_id = 's1'",
      json::array({whole.dump()}));
  db_->get_connection().commit();
  EXPECT_EQ(repository.get_by_id("s1")->ending_state.to_dict(), whole);
}

// Every action of a chapter carries the after-chapter steps' evidence: it is
// stored once, and each action reads back with its own list.
TEST_F(EvolutionRepositoryTest, EvidenceSharedByAChaptersActionsIsStoredOnce) {
  SqliteEvolutionRepository repository(*db_);
  const Document evidence = Document::array(
      {{{"type", "chapter"}, {"chapter_number", 4}},
       {{"type", "aftermath_flags"}, {"payload", {{"bridge_extracted", "桥段已提取"}}}}});
  auto s = snapshot("s1", 4);
  // The first two actions share the evidence and the last two have none. An empty list must read
  // back empty and not pick up the list shared by its neighbours.
  s.delta_actions = {
      EvolutionAction{"a1", "SET_SCENE_STATE", {{"location", "渡口"}}, 0.45, evidence},
      EvolutionAction{"a2", "COMPLETE_EVENT", {{"event_id", "e1"}}, 1.0, evidence},
      EvolutionAction{"a3", "COMPLETE_EVENT", {{"event_id", "e2"}}, 1.0, Document::array()},
      EvolutionAction{"a4", "COMPLETE_EVENT", {{"event_id", "e3"}}, 1.0, Document::array()}};
  repository.save(s);
  // Counts how often the word occurs: the text is measured with and without it, and the difference
  // is divided by the word's length. The word has 5 characters, so one copy gives 5 / 5 = 1 and a
  // copy for each of the two actions would give 10 / 5 = 2. Text stored with escapes would give 0.
  EXPECT_EQ(count("SELECT (length(delta_actions_json) - length(replace(delta_actions_json, "
                  "'桥段已提取', ''))) / "
                  "length('桥段已提取') FROM chapter_evolution_snapshots"),
            1);
  const auto read = repository.get_by_id("s1").value();
  ASSERT_EQ(read.delta_actions.size(), 4u);
  EXPECT_EQ(read.delta_actions[0].source_refs, evidence);
  EXPECT_EQ(read.delta_actions[1].source_refs, evidence);
  EXPECT_EQ(read.delta_actions[2].source_refs, Document::array());
  EXPECT_EQ(read.delta_actions[3].source_refs, Document::array());
  EXPECT_EQ(read.delta_actions[1].payload["event_id"], "e1");
}

}  // namespace
