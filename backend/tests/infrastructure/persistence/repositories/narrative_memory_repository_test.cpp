/*
 * Exercises the SQLite stores for memory atoms, projections, entity bases and narrative events,
 * together with the replay that folds events into an entity's state. The database tests write
 * through a repository or by direct SQL and check the result through a read method or a raw count.
 * The retention tests follow an atom from extraction through the author's judgement to a trim.
 * Calibration steps and projections stored earlier decide what a trim may take, so the order in
 * which a test stores, judges and trims is part of what it proves. The action table needs no
 * database and calls the replay directly.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "domain/memory/narrative_events.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

using namespace vellumor::persistence;
using namespace vellumor::domain::memory;
using nlohmann::json;

namespace {

// Novel n1 is in place before a test body runs, so the atoms, events and projections stored there
// can refer to it.
class NarrativeMemoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // Novel, entity and text span are fixed, so two atoms built here for the same chapter share one
  // identity whatever their status and confidence. atom(9, "confirmed") and atom(9, "candidate")
  // are the same atom to the repository; atom(1) and atom(std::nullopt) are not.
  MemoryAtom atom(std::optional<int> chapter, const std::string& status = "candidate",
                  double confidence = 0.7) {
    MemoryAtom result;
    result.novel_id = "n1";
    result.entity_id = "e1";
    result.chapter_number = chapter;
    result.text_span = "他拔剑";
    result.status = status;
    result.confidence = confidence;
    return result;
  }
  // As a member it is constructed before SetUp and destroyed after TearDown, so it also covers the
  // novel that SetUp adds. Tests holding it read their writes back in the next statement, with no
  // wait on a queue.
  SqliteWritesBypass bypass_;
};

}  // namespace

// SQLite treats NULLs as distinct in a UNIQUE constraint, so atoms without a chapter are the case
// a plain constraint would store twice. The second upsert has to find the first row, return its id
// and overwrite its status and payload.
TEST_F(NarrativeMemoryTest, AtomsDedupeByContentIdentityWithNullChapters) {
  SqliteNarrativeMemoryRepository repository(*db_);
  const MemoryAtom first = repository.upsert_atom(atom(std::nullopt));
  MemoryAtom again = atom(std::nullopt, "confirmed", 0.9);
  again.payload = {{"k", "v"}};
  EXPECT_EQ(repository.upsert_atom(again).id, first.id);
  repository.upsert_atom(atom(1, "candidate", 0.0));  // a chapter makes it another atom

  // Three upserts leave two rows: the two without a chapter became one, and the chapter 1 atom
  // stands alone.
  const auto atoms = repository.get_atoms_for_entity("n1", "e1");
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].chapter_number, 1);       // atoms without chapter sort last
  EXPECT_DOUBLE_EQ(atoms[0].confidence, 0.5);  // stored 0 reads as 0.5
  EXPECT_EQ(atoms[1].status, "confirmed");
  EXPECT_EQ(atoms[1].payload, (json{{"k", "v"}}));
  // The last argument narrows by status. The merged atom has been confirmed since its second
  // upsert and the chapter 1 atom is still a candidate, so both queries find one row.
  EXPECT_EQ(repository.get_atoms_for_entity("n1", "e1", {"confirmed"}).size(), 1u);
  EXPECT_EQ(repository.get_candidates_for_chapter("n1", 1).size(), 1u);
}

// The calibration step does not depend on the atom's row: the second call finds no atom and
// returns nothing, yet the table then holds two steps, one for each call.
TEST_F(NarrativeMemoryTest, StatusUpdateRecordsCalibrationEvenForUnknownAtom) {
  SqliteNarrativeMemoryRepository repository(*db_);
  const MemoryAtom stored = repository.upsert_atom(atom(2));
  EXPECT_EQ(repository.update_atom_status("n1", stored.id, "confirmed", "confirm", "对")->status,
            "confirmed");
  EXPECT_FALSE(repository.update_atom_status("n1", "missing", "rejected", "reject").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_calibration_actions"), 2);

  MemoryProjection projection;
  projection.novel_id = "n1";
  projection.entity_id = "e1";
  // A projection saved with version 0 reads back as version 1, while its data returns unchanged.
  projection.version = 0;
  projection.data = {{"mood", "平静"}};
  repository.save_projection(projection);
  const auto read = repository.get_projection("n1", "e1").value();
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.data, projection.data);
}

TEST_F(NarrativeMemoryTest, ReplayFollowsChapterThenAppendOrder) {
  // Events of one chapter came back in no fixed order, so a replay could end
  // in either value; they now replay in the order they were appended.
  SqliteNarrativeEventRepository events(*db_);
  SqliteEntityBaseRepository bases(*db_);
  const std::string entity =
      bases.create("n1", "character", "林舟", {{"location", "青石镇"}, {"items", {"剑"}}});
  // Chapter 3 is appended before the chapter 2 events. Replaying by append order alone would end
  // at 丁 for the bound 3 instead of 海上.
  events.append_event("n1", 3, "离港",
                      json::array({{{"entity_id", entity},
                                    {"attribute", "location"},
                                    {"action", "add"},
                                    {"value", "海上"}}}));
  // These mutations name no entity and still apply to the one being replayed. All four share
  // chapter 2, so append order is the tie-break: 甲, 乙, 丙, then 丁, which is the value that stays.
  for (const char* place : {"甲", "乙", "丙", "丁"}) {
    events.append_event(
        "n1", 2, "奔走",
        json::array({{{"attribute", "location"}, {"action", "add"}, {"value", place}}}));
  }
  const std::string later = events.append_event("n1", 9, "远", json::array());
  // The tags change on an event that is already stored. Its chapter 9 keeps it out of both replays
  // below.
  events.update_event("n1", later, "更远", {"终"});
  EXPECT_EQ(events.get_event("n1", later)->at("tags"), json::array({"终"}));

  const auto up_to_2 = events.list_up_to_chapter("n1", 2);
  const auto base = bases.get_by_id(entity)->at("core_attributes");
  EXPECT_EQ(replay_entity_state(base, up_to_2, entity)["location"], "丁");
  EXPECT_EQ(replay_entity_state(base, events.list_up_to_chapter("n1", 3), entity)["location"],
            "海上");
  // Replay works on its own copy, so the base passed in still holds its first location after two
  // replays.
  EXPECT_EQ(base["location"], "青石镇");
}

TEST_F(NarrativeMemoryTest, TheEntitysMutationsReadAloneReplayAsTheWholeEvents) {
  // The entity state reads only one entity's mutations, unpacked by SQLite; on
  // odd stored lists it must end where a replay of the whole events ends.
  SqliteNarrativeEventRepository events(*db_);
  const char* kStored[] = {
      R"([{"entity_id":"e1","attribute":"hp","action":"add","value":{"now":7,"max":[1,2.5,"满"]}}])",
      R"(not json)",
      R"({"entity_id":"e1","attribute":"hp","action":"add","value":0})",
      R"([5,"x",null,{"entity_id":"e2","attribute":"hp","action":"add","value":99}])",
      R"([{"entity_id":12,"attribute":"rank","action":"add","value":"甲"},{"entity_id":"","attribute":"rank","action":"append","value":"乙"}])",
      R"([{"attribute":"tags","action":"append_unique","value":"e1"},{"attribute":"tags","action":"append_unique","value":"e1"}])",
      R"([{"entity_id":"e1","attribute":7,"action":"add","value":1},{"entity_id":"e1","attribute":"","action":"add","value":1}])",
      R"([{"entity_id":"e1","attribute":"mood","action":3,"value":"x"},{"entity_id":"e1","attribute":"mood","action":"add"}])",
      R"([{"entity_id":"e1","attribute":"quote","action":"add","value":"他说：\"e1\"\n"},{"entity_id":"e1","attribute":"items","action":"remove"}])",
      R"([{"entity_id":"e1","attribute":"hp","action":"add","value":null},{"entity_id":"e1","attribute":"ok","action":"add","value":true}])",
      R"([{"attribute":"rel","action":"append","value":{"entity_id":"e2","nested":[{"entity_id":"e3"}]}}])",
      R"([ {"entity_id" : "e2" , "attribute":"hp","action":"add","value":1} , {"entity_id":"e\u0031","attribute":"hp","action":"add","value":5} ])",
      R"([{"entity_id":"e2","attribute":"hp","action":"add","value":"x]}"},{"value":[1,{"a":"}"}],"entity_id":"e3","attribute":"hp","action":"add"}])",
      R"([{"entity_id":"e1","attribute":"hp","action":"add","value":)",
  };
  int chapter = 0;
  for (const char* stored : kStored) {
    ++chapter;
    // Direct SQL lets malformed text into the mutations column as it stands. The 14 rows spread
    // over chapters 1 to 8 by 1 + chapter / 2: row 1 gets chapter 1, rows 2 and 3 get chapter 2,
    // row 14 gets chapter 8.
    db_->get_connection().execute(
        "INSERT INTO narrative_events (event_id, novel_id, chapter_number, mutations) VALUES (?, "
        "'n1', ?, ?)",
        json::array({"ev" + std::to_string(chapter), 1 + chapter / 2, stored}));
  }
  db_->get_connection().commit();
  const json base = {{"items", {"剑"}}, {"rank", "丙"}};
  // Bound 0 lies before the first event and must leave the base as it is; bound 8 takes in all the
  // rows. Comparing at each bound in between shows the chapter where the two paths part, which a
  // single comparison at the end could hide behind a later overwrite.
  for (int up_to = 0; up_to <= 8; ++up_to) {
    SCOPED_TRACE(up_to);
    // A fresh copy for each bound keeps the mutations of the previous round out of this one.
    json state = base;
    events.for_each_entity_mutation("n1", "e1", up_to, [&](EntityMutation&& mutation) {
      apply_entity_mutation(state, mutation);
    });
    EXPECT_EQ(state,
              replay_entity_state(base, events.list_up_to_chapter("n1", up_to), std::string("e1")));
  }
  int of_other_book = 0;
  // The entity id matches, so only the novel can rule these rows out. Bound 9 is past the last
  // stored chapter, which means the zero does not come from the bound.
  events.for_each_entity_mutation("n2", "e1", 9, [&](EntityMutation&&) { ++of_other_book; });
  EXPECT_EQ(of_other_book, 0);
}

// Pins the meaning of the actions on plain JSON. An add sets the value and does no arithmetic: hp
// 10 with an add of 3 becomes 3, not 13. An append to something that is no list drops the old
// value and starts a new list, and append_unique compares whole values, so an equal map is not
// added twice.
TEST(ReplayEntityStateTest, ActionsAsTable) {
  const json base = {{"hp", 10}, {"items", {"剑"}}, {"title", "少侠"}};
  struct Case {
    const char* name;
    json mutations;
    json expected;
  } cases[] = {
      {"no events", json::array(), base},
      {"add replaces",
       {{{"attribute", "hp"}, {"action", "add"}, {"value", 3}}},
       {{"hp", 3}, {"items", {"剑"}}, {"title", "少侠"}}},
      {"append onto non-list",
       {{{"attribute", "title"}, {"action", "append"}, {"value", "掌门"}}},
       {{"hp", 10}, {"items", {"剑"}}, {"title", {"掌门"}}}},
      {"append_unique of a present map",
       {{{"attribute", "items"}, {"action", "append"}, {"value", {{"k", 1}}}},
        {{"attribute", "items"}, {"action", "append_unique"}, {"value", {{"k", 1}}}}},
       {{"hp", 10}, {"items", {"剑", {{"k", 1}}}}, {"title", "少侠"}}},
      {"remove absent then add",
       {{{"attribute", "gone"}, {"action", "remove"}},
        {{"attribute", "gone"}, {"action", "add"}, {"value", 1}}},
       {{"hp", 10}, {"items", {"剑"}}, {"title", "少侠"}, {"gone", 1}}},
      {"other entity skipped",
       {{{"entity_id", "other"}, {"attribute", "hp"}, {"action", "add"}, {"value", 0}}},
       base},
      {"unknown action and empty attribute ignored",
       {{{"attribute", "hp"}, {"action", "explode"}},
        {{"attribute", ""}, {"action", "add"}, {"value", 1}},
        {{"attribute", "hp"}, {"action", "remove"}}},
       {{"items", {"剑"}}, {"title", "少侠"}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> notes;
    // The row's mutations are wrapped as one event and replayed for the entity "me". Mutations
    // without an entity_id apply to it, and the one naming "other" is skipped.
    const json state =
        replay_entity_state(base, {{{"mutations", row.mutations}}}, std::string("me"),
                            [&](const std::string& note) { notes.push_back(note); });
    EXPECT_EQ(state, row.expected);
  }
  // Without an entity filter the mutation still reaches the action check. An unknown action is
  // reported through the callback and does not throw, so one odd event cannot stop a replay.
  std::vector<std::string> notes;
  replay_entity_state(base, {{{"mutations", {{{"attribute", "hp"}, {"action", "explode"}}}}}},
                      std::nullopt, [&](const std::string& note) { notes.push_back(note); });
  EXPECT_EQ(notes, std::vector<std::string>{
                       "Unknown mutation action 'explode' for attribute 'hp', ignoring"});
  // An event needs a chapter of at least 1 and a text that is more than spaces; the constructor
  // throws otherwise.
  EXPECT_THROW(NovelEvent(0, EventType::kConflict, "x", {}), std::invalid_argument);
  EXPECT_THROW(NovelEvent(1, EventType::kConflict, "  ", {}), std::invalid_argument);
}

namespace {

class AtomRetentionTest : public NarrativeMemoryTest {
 protected:
  // Stores an atom whose identity varies by chapter and span, and returns it as the repository
  // stored it. The payload is not part of the identity, so telling the same chapter and span again
  // with another note updates the same row.
  MemoryAtom told(int chapter, const std::string& span, const std::string& payload = "") {
    MemoryAtom result = atom(chapter);
    result.text_span = span;
    result.payload = {{"note", payload}};
    return SqliteNarrativeMemoryRepository(*db_).upsert_atom(result);
  }
  bool kept(const std::string& id) {
    return count("SELECT COUNT(*) FROM memory_atoms WHERE id = ?", json::array({id})) == 1;
  }
};

}  // namespace

// The next extraction of an item the author judged rewrote its status back
// to the extraction's; a status no author gave is still the extraction's.
TEST_F(AtomRetentionTest, AnAuthorsCalibrationHoldsAgainstTheNextExtraction) {
  SqliteNarrativeMemoryRepository repository(*db_);
  const struct {
    const char* action;
    const char* status;
  } kCases[] = {{"confirm", "confirmed"}, {"reject", "rejected"}, {"promote", "confirmed"}};
  // A new chapter for each case gives each action its own atom, so no judgement carries over from
  // the case before.
  int chapter = 0;
  for (const auto& c : kCases) {
    const MemoryAtom stored = told(++chapter, "他拔剑");
    repository.update_atom_status("n1", stored.id, c.status, std::string(c.action));
    // told extracts with the status "candidate". The judged status wins over it, while the payload
    // still takes the new note: the judgement protects the status and not the whole row.
    const MemoryAtom again = told(chapter, "他拔剑", "新");
    EXPECT_EQ(again.id, stored.id) << c.action;
    EXPECT_EQ(again.status, c.status) << c.action;
    const auto read = repository.get_atom("n1", stored.id).value();
    EXPECT_EQ(read.status, c.status) << c.action;
    EXPECT_EQ(read.payload["note"], "新") << c.action;
  }
  // This atom arrives as confirmed from an upsert and has no calibration step behind it, so the
  // next extraction may set it back to candidate.
  MemoryAtom mirrored = atom(9, "confirmed");
  repository.upsert_atom(mirrored);
  EXPECT_EQ(repository.upsert_atom(atom(9, "candidate")).status, "candidate");
}

TEST_F(AtomRetentionTest, ATrimKeepsTheNewestTheJudgedAndTheShownAndMergesRetoldMemories) {
  SqliteNarrativeMemoryRepository repository(*db_);
  add_novel("n2");
  // Same entity and span as an atom of n1, but in another novel, so trimming n1 must leave it
  // alone.
  MemoryAtom other = atom(1);
  other.novel_id = "n2";
  const std::string other_book = repository.upsert_atom(other).id;
  const std::string judged = told(1, "誓言").id;
  repository.update_atom_status("n1", judged, "rejected", std::string("reject"));
  const std::string shown = told(2, "旧伤").id;
  MemoryProjection projection;
  projection.novel_id = "n1";
  projection.entity_id = "e1";
  // The projection lists the atom's id under candidate_memories, which is what shields it from the
  // trim. The other key holds a string where a list could stand, and gathering the shown ids has
  // to get past it.
  projection.data = {{"candidate_memories", json::array({{{"id", shown}}})},
                     {"recent_evidence", "不是列表"}};
  repository.save_projection(projection);
  const std::string retold_early = told(3, "他拔剑").id;
  const std::string old_blank = told(4, "").id;
  const std::string oldest_free = told(5, "雨夜").id;
  const std::string blank = told(6, "").id;
  const std::string retold_judged = told(7, "誓言").id;
  const std::string newer = told(8, "渡口").id;
  const std::string retold_late = told(9, "他拔剑").id;

  // Free, newest first: 9, 8, 7, 6, 5, 4, 3; four kept, 7 and 3 retold.
  EXPECT_EQ(repository.trim_atoms("n1", 4), 4);
  EXPECT_EQ(repository.trim_atoms("n1", 4), 0);
  for (const auto& id : {other_book, judged, shown, retold_late, newer, blank})
    EXPECT_TRUE(kept(id)) << id;
  for (const auto& id : {retold_early, retold_judged, oldest_free, old_blank})
    EXPECT_FALSE(kept(id)) << id;
}

// The trimmed atoms' pages go back to the disk, and the log stays small.
TEST_F(AtomRetentionTest, TrimmedAtomsGiveTheirPagesBack) {
  SqliteNarrativeMemoryRepository repository(*db_);
  const std::string bulk(40000, 'x');  // well past the free pages the file keeps
  // Distinct chapters and spans give 400 separate atoms of 40,000 payload bytes each, about 16 MB
  // together, with no retold ones among them.
  for (int i = 0; i < 400; ++i) told(i, "记忆" + std::to_string(i), bulk);
  // Truncating the log here means that its size at the end comes from what is written after this
  // point.
  db_->get_connection().execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall();
  const long long pages_before = count("PRAGMA page_count");
  // One call may take only part of the atoms, so the loop runs until a call reports zero.
  while (repository.trim_atoms("n1", 0) > 0) {
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms"), 0);
  // page_count includes free pages, so it falls only when the file itself gives pages up; deleting
  // rows alone would just lengthen the free list.
  EXPECT_LT(count("PRAGMA page_count"), pages_before / 2);
  EXPECT_LE(count("PRAGMA freelist_count"), kKeptFreePages);
  // The log is emptied by the handle's checkpointer, on its own thread: on a
  // busy host it may not have run yet when the trims return.
  ASSERT_TRUE(db_->wait_for_checkpoints(std::chrono::seconds(30)));
  EXPECT_LT(std::filesystem::file_size(db_path() + "-wal"), 16u << 20);
}

// The author's calibration steps stay within the book's budget: the newest
// steps all stay, and past them every stored atom keeps its newest step (its
// judged status holds and no trim takes it); an atom's older steps and the
// steps of atoms no longer stored go, and another book's are its own.
TEST_F(AtomRetentionTest, CalibrationStepsKeepTheNewestAndEachStoredAtomsLatest) {
  SqliteNarrativeMemoryRepository repository(*db_);
  add_novel("n2");
  MemoryAtom other = atom(1);
  other.novel_id = "n2";
  const std::string other_book = repository.upsert_atom(other).id;
  repository.update_atom_status("n2", other_book, "confirmed", std::string("confirm"));
  const std::string judged_once = told(1, "誓言").id;
  repository.update_atom_status("n1", judged_once, "confirmed", std::string("confirm"));
  const std::string judged_twice = told(2, "旧伤").id;
  repository.update_atom_status("n1", judged_twice, "rejected", std::string("reject"));
  // The note tells the two steps of this atom apart, so the check below can see that the later one
  // stayed.
  repository.update_atom_status("n1", judged_twice, "confirmed", std::string("confirm"), "改判");
  repository.update_atom_status("n1", "gone", "rejected", std::string("reject"));
  const int kept_steps = SqliteNarrativeMemoryRepository::kKeptCalibrationSteps;
  std::vector<std::string> newest;
  // These steps fill the budget exactly, which pushes the earlier ones of n1 outside it. Chapters
  // from 10 on keep these atoms clear of the two judged before.
  for (int i = 0; i < kept_steps; ++i) {
    newest.push_back(told(10 + i, "记忆" + std::to_string(i)).id);
    repository.update_atom_status("n1", newest.back(), "confirmed", std::string("confirm"));
  }
  const auto steps = [&](const std::string& novel, const std::string& id) {
    return count(
        "SELECT COUNT(*) FROM memory_calibration_actions WHERE novel_id = ? AND atom_id = ?",
        json::array({novel, id}));
  };
  // The two extra steps are the latest ones of judged_once and judged_twice. No trim is called in
  // this test, so the pruning happens within the writes themselves.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_calibration_actions WHERE novel_id = 'n1'"),
            kept_steps + 2);
  for (const auto& id : newest) EXPECT_EQ(steps("n1", id), 1) << id;
  EXPECT_EQ(steps("n1", judged_once), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM memory_calibration_actions WHERE atom_id = ? AND note = '改判'",
            json::array({judged_twice})),
      1);
  EXPECT_EQ(steps("n1", judged_twice), 1);
  EXPECT_EQ(steps("n1", "gone"), 0);
  EXPECT_EQ(steps("n2", other_book), 1);
  // Telling the atom again would reset it to candidate if its last step had been pruned.
  EXPECT_EQ(told(2, "旧伤", "再提").status, "confirmed");
}
