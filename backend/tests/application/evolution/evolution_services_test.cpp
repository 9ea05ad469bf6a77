// Snapshot builds, overrides, replay and the gate over a real database file.

#include <thread>

#include <gtest/gtest.h>

#include "application/evolution/evolution_action_extractor.h"
#include "application/evolution/evolution_gate_service.h"
#include "application/evolution/evolution_override_service.h"
#include "application/evolution/evolution_snapshot_service.h"
#include "domain/cast/unified_character.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"

namespace vellumor::application::evolution {
namespace {

using Json = nlohmann::ordered_json;
using domain::evolution::EvolutionState;

// Puts a snapshot service and an override service on one repository over the test database, so a
// correction stored through the second is there when the first rebuilds the chapter. Tests then
// read the rows back.
class EvolutionServicesTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    repository_ = std::make_unique<persistence::SqliteEvolutionRepository>(*db_);
    snapshots_ = std::make_unique<EvolutionSnapshotServiceImpl>(*repository_, extractor_);
    overrides_ = std::make_unique<EvolutionOverrideServiceImpl>(*repository_);
  }
  domain::evolution::ChapterEvolutionSnapshot build(int chapter, const std::string& text) {
    return snapshots_->build_after_chapter_saved("n1", chapter, text, "main", Json::object());
  }
  // "gone" once retention dropped the row.
  std::string status_of(const std::string& snapshot_id) {
    const auto stored = repository_->get_by_id(snapshot_id);
    return stored ? stored->status : "gone";
  }

  // Made with the fixture object, so it is in force before SetUp writes the first row. It covers
  // the thread that made it, which is why the racing test makes a second one on its worker thread.
  persistence::SqliteWritesBypass direct_writes_;
  EvolutionActionExtractorImpl extractor_;
  std::unique_ptr<persistence::SqliteEvolutionRepository> repository_;
  std::unique_ptr<EvolutionSnapshotServiceImpl> snapshots_;
  std::unique_ptr<EvolutionOverrideServiceImpl> overrides_;
};

TEST_F(EvolutionServicesTest, ABuildOpensFromThePreviousActiveSnapshotAndSupersedesLaterOnes) {
  // The place is read from the sentence itself: what follows 回到, without the closing mark, becomes
  // the scene's location.
  const auto first = build(1, "他回到宗门大殿中。");
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.opening_state.to_dict(), EvolutionState::empty().to_dict());
  EXPECT_EQ(first.machine_state.scene["location"], "宗门大殿中");
  EXPECT_EQ(first.machine_state.completed_events.size(), 1u);
  EXPECT_EQ(first.source_refs, Json::parse(R"([{"type":"chapter","chapter_number":1}])"));

  // ids[i] belongs to chapter i + 2: ids[2] is chapter 4, ids[3] is chapter 5, and ids[4] to
  // ids[6] are chapters 6 to 8.
  std::vector<std::string> ids;
  for (int chapter = 2; chapter <= 8; ++chapter)
    ids.push_back(build(chapter, "第" + std::to_string(chapter) + "章完。").snapshot_id);
  const auto old_five = ids[3];
  // The new text gives chapter 5 a new snapshot. Chapters 6 to 8 were built on the old one, so
  // they turn stale, while the chapters before it keep their status.
  const auto five = build(5, "第五章重写。");
  EXPECT_EQ(status_of(old_five), "gone") << "a superseded snapshot nothing points at is dropped";
  for (std::size_t i = 4; i < ids.size(); ++i)
    EXPECT_EQ(status_of(ids[i]), "stale") << "newest of its chapter";
  EXPECT_EQ(status_of(ids[2]), "active");  // chapter 4 stays
  // Chapters 1 to 4 left one event apiece; the old chapter 5 does not count in the opening of its
  // own replacement.
  EXPECT_EQ(five.opening_state.completed_events.size(), 4u);
  // Chapters 6 and 7 both open from the new chapter 5 while the others are stale.
  for (int chapter : {6, 7}) {
    const auto before = repository_->get_latest_active_before("n1", "main", chapter);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->snapshot_id, five.snapshot_id);
  }
  // The same text again changes nothing in the story state: the stored
  // snapshot stays, and no new row is written.
  const long long rows = count("SELECT COUNT(*) FROM chapter_evolution_snapshots");
  const auto again = build(5, "第五章重写。");
  EXPECT_EQ(again.snapshot_id, five.snapshot_id);
  EXPECT_EQ(again.machine_state.to_dict(), five.machine_state.to_dict());
  EXPECT_EQ(status_of(five.snapshot_id), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_snapshots"), rows);
  EXPECT_EQ(repository_->count_by_status("n1")["active"], 5);

  // Counts just the snapshots this call turns stale: 3, 4 and 5. Chapters 6 to 8 lie in the range
  // too but were stale already.
  const Json replay = snapshots_->replay_from("n1", 3, "main");
  EXPECT_EQ(replay["stale_count"], 3);
  EXPECT_EQ(replay["message"],
            "snapshots marked stale; chapters will rebuild evolution snapshots when saved");
}

TEST_F(EvolutionServicesTest, AFailedWriteLeavesTheOldActiveSnapshot) {
  const auto old = build(1, "第一章。");
  // A conflict row that cannot be written fails the whole build's write.
  db_->get_connection().execute(
      "CREATE TRIGGER refuse_conflicts BEFORE INSERT ON chapter_evolution_conflicts "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  db_->get_connection().commit();
  auto bad = old;
  bad.snapshot_id = "new";
  bad.conflicts = Json::array({Json{{"message", "x"}}});
  // In SQLite, RAISE(ABORT) undoes just the statement that was refused. Rows written earlier in
  // the same transaction go away by rollback, and the two checks below would show one that was
  // left behind.
  EXPECT_ANY_THROW(repository_->save_superseding(bad));
  EXPECT_EQ(status_of(old.snapshot_id), "active");
  EXPECT_FALSE(repository_->get_by_id("new"));
}

TEST_F(EvolutionServicesTest, OverridesAccumulateAndABadPatchBlocksTheSnapshot) {
  EXPECT_THROW(overrides_->apply_overrides("n1", 1, Json::array(), "main"),
               ports::SnapshotNotFoundError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_snapshots"), 0);

  const auto built = build(1, "她站在门前，沉默");
  const Json first = Json::array(
      {Json{{"op", "add"}, {"path", "/characters/张三"}, {"value", {{"status", "dead"}}}}});
  const Json second =
      Json::array({Json{{"op", "replace"}, {"path", "/scene/location"}, {"value", "殿中"}}});
  // The second call sends just its own patch, so the list of two comes from what the first call
  // stored.
  overrides_->apply_overrides("n1", 1, first, "main");
  const Json after = overrides_->apply_overrides("n1", 1, second, "main");
  EXPECT_EQ(after["human_override_patches"].size(), 2u);
  EXPECT_EQ(after["ending_state"]["scene"]["location"], "殿中");
  // The first correction still holds without a save in between.
  EXPECT_EQ(after["ending_state"]["characters"]["张三"]["status"], "dead");
  // This is the lookup that finds the opening for chapter 2, so the dead character is carried into
  // the next chapter without rebuilding chapter 1.
  EXPECT_EQ(repository_->get_latest_active_before("n1", "main", 2)
                ->ending_state.characters["张三"]["status"],
            "dead");

  // A rebuild applies the whole stored list in order.
  const auto rebuilt = build(1, "她站在门前，沉默");
  EXPECT_EQ(rebuilt.ending_state.scene["location"], "殿中");
  EXPECT_EQ(rebuilt.ending_state.characters["张三"]["status"], "dead");

  try {
    overrides_->apply_overrides("n1", 1, Json::array({Json{{"op", "move"}, {"path", "/scene"}}}),
                                "main");
    ADD_FAILURE() << "no error";
  } catch (const ports::PatchConflictError& error) {
    EXPECT_STREQ(error.what(), "unsupported patch op: move");
  }
  // The failed call has two effects: it throws to the caller, and it stores the chapter as
  // blocked, with the conflict added at the end of the list.
  const auto blocked = repository_->get_by_chapter("n1", "main", 1);
  EXPECT_EQ(blocked->status, "blocked");
  EXPECT_EQ(blocked->conflicts.back()["conflict_type"], "PATCH_CONFLICT");
  EXPECT_EQ(built.status, "active");
}

// Corrections and saves of one chapter at the same time: the chapter ends
// with one current snapshot that holds every correction; a superseded one
// is never made current again.
TEST_F(EvolutionServicesTest, OverridesRacingRebuildsLoseNothingAndReviveNothing) {
  // Stored before the thread starts, because correcting a chapter that has no snapshot throws.
  const auto first = build(1, "她站在门前，沉默");
  constexpr int kRounds = 15;
  std::thread saves([&] {
    persistence::SqliteWritesBypass direct;  // the fixture's holds for the test's own thread
    // The round number makes the text differ on each pass, so a save builds a new snapshot instead
    // of keeping the stored one.
    for (int round = 0; round < kRounds; ++round)
      build(1, "她站在门前，沉默" + std::to_string(round));
  });
  for (int round = 0; round < kRounds; ++round) {
    // The keys c0 to c14 are distinct, so a correction lost to a rebuild would show as a count
    // below 15, in the patch list and in the characters alike.
    overrides_->apply_overrides("n1", 1,
                                Json::array({Json{{"op", "add"},
                                                  {"path", "/characters/c" + std::to_string(round)},
                                                  {"value", Json::object()}}}),
                                "main");
  }
  saves.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_snapshots WHERE status != 'stale'"), 1);
  const auto current = repository_->get_by_chapter("n1", "main", 1);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->human_override_patches.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(current->ending_state.characters.size(), static_cast<std::size_t>(kRounds));

  // A write aimed at a superseded snapshot leaves it superseded.
  repository_->update_overrides(first.snapshot_id, Json::array(), Json::object());
  // Not compared with one fixed status, since the race decides what became of the first snapshot:
  // kept as stale if a correction reached it, dropped if not.
  EXPECT_NE(status_of(first.snapshot_id), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_snapshots WHERE status != 'stale'"), 1);
}

// A replace needs a path that exists. The text brings in no character 无人, so the stored patch
// cannot apply, and the build reports the block in its result instead of throwing.
TEST_F(EvolutionServicesTest, AStoredPatchThatNoLongerAppliesBlocksTheRebuild) {
  build(1, "第一章。");
  // A patch stored earlier against a state the new text no longer has.
  db_->get_connection().execute(
      "UPDATE chapter_evolution_snapshots SET override_patches_json = ? WHERE status != 'stale'",
      nlohmann::json::array(
          {R"([{"op":"replace","path":"/characters/无人/status","value":"dead"}])"}));
  db_->get_connection().commit();
  // The text is the same as before, yet the stored snapshot is not simply handed back: the stored
  // patches are applied again, and that is where the block arises.
  const auto rebuilt = build(1, "第一章。");
  EXPECT_EQ(rebuilt.status, "blocked");
  EXPECT_EQ(rebuilt.ending_state.to_dict(), rebuilt.machine_state.to_dict());
  ASSERT_EQ(rebuilt.conflicts.size(), 1u);
  EXPECT_EQ(rebuilt.conflicts[0]["message"], "patch path missing: /characters/无人/status");
  EXPECT_EQ(rebuilt.conflicts[0]["payload"]["patches"].size(), 1u);
  // A blocked chapter is never the opening of a later one.
  EXPECT_FALSE(repository_->get_latest_active_before("n1", "main", 2));
}

// The real extractor, plus one action the reducer refuses whenever the text
// holds "【坏】": the way a reducer error reaches a build.
class RefusedActionExtractor final : public ports::EvolutionActionExtractor {
 public:
  // Runs the real extractor first and puts the refused action last, so a test can tell that the
  // real actions still take effect beside it. Text without the marker yields the real actions
  // unchanged.
  std::vector<domain::evolution::EvolutionAction> extract(const std::string& novel_id,
                                                          int chapter_number,
                                                          const std::string& content,
                                                          const Json& evidence) override {
    auto actions = real_.extract(novel_id, chapter_number, content, evidence);
    if (content.find("【坏】") != std::string::npos) {
      domain::evolution::EvolutionAction refused;
      refused.action_id = "refused-" + std::to_string(chapter_number);
      refused.type = "SET_CHARACTER_STATUS";
      refused.payload = Json{{"character_id", "张三"}, {"status", "飞升"}};
      actions.push_back(std::move(refused));
    }
    return actions;
  }

 private:
  EvolutionActionExtractorImpl real_;
};

TEST_F(EvolutionServicesTest,
       AReducerBlockedSnapshotKeepsItsPatchesUnappliedUntilAnOverrideSucceeds) {
  RefusedActionExtractor extractor;
  // A service of its own with the special extractor, over the fixture's repository, so overrides_
  // finds and changes the snapshots built here. The extractor is declared first and so outlives
  // the service.
  EvolutionSnapshotServiceImpl snapshots(*repository_, extractor);
  snapshots.build_after_chapter_saved("n1", 1, "她站在门前，沉默", "main", Json::object());
  const Json moved =
      Json::array({Json{{"op", "replace"}, {"path", "/scene/location"}, {"value", "殿中"}}});
  overrides_->apply_overrides("n1", 1, moved, "main");

  const auto blocked = snapshots.build_after_chapter_saved("n1", 1, "她站在门前，沉默【坏】",
                                                           "main", Json::object());
  EXPECT_EQ(blocked.status, "blocked");
  ASSERT_EQ(blocked.conflicts.size(), 1u);
  EXPECT_EQ(blocked.conflicts[0]["action_id"], "refused-1");
  EXPECT_EQ(blocked.conflicts[0]["level"], "blocking");
  EXPECT_EQ(blocked.human_override_patches, moved) << "the stored patches are carried over";
  EXPECT_EQ(blocked.ending_state.to_dict(), blocked.machine_state.to_dict())
      << "and left unapplied";
  // 门前 comes from the text; 殿中 here would mean the stored patch had been applied to a blocked
  // snapshot.
  EXPECT_EQ(blocked.ending_state.scene["location"], "门前");
  EXPECT_EQ(blocked.machine_state.scene["emotional_residue"], "章末残留情绪/张力：沉默")
      << "the other actions apply";
  EXPECT_FALSE(repository_->get_latest_active_before("n1", "main", 2));

  // An override that applies makes it active again, with every stored patch on the machine state.
  const Json named =
      Json::array({Json{{"op", "add"}, {"path", "/scene/time_anchor"}, {"value", "黄昏"}}});
  // The new patch has nothing to do with the refused action. The chapter turns active even so, and
  // the location 殿中 shows that the older patch, held back until now, is applied along with it.
  const Json active = overrides_->apply_overrides("n1", 1, named, "main");
  EXPECT_EQ(active["status"], "active");
  EXPECT_EQ(active["human_override_patches"].size(), 2u);
  EXPECT_EQ(active["ending_state"]["scene"]["time_anchor"], "黄昏");
  EXPECT_EQ(active["ending_state"]["scene"]["location"], "殿中");
  // A rebuild without the refused action applies the whole list in order.
  const auto rebuilt =
      snapshots.build_after_chapter_saved("n1", 1, "她站在门前，沉默", "main", Json::object());
  EXPECT_EQ(rebuilt.status, "active");
  EXPECT_EQ(rebuilt.ending_state.scene["location"], "殿中");
  EXPECT_EQ(rebuilt.ending_state.scene["time_anchor"], "黄昏");
}

TEST_F(EvolutionServicesTest, AppliedActionIdsAreTrimmedSoRowsDoNotGrowWithTheBook) {
  for (int chapter = 1; chapter <= 60; ++chapter)
    build(chapter, "第" + std::to_string(chapter) + "章，沉默。");
  // An event told in words (an author's correction) outlasts the save marks, newest kept in order.
  const auto sixtieth = repository_->get_latest_active("n1").value();
  // In a JSON pointer "-" names the place after the last array element, so the patch appends the
  // event behind the save mark of chapter 60.
  const Json told =
      Json::array({Json{{"op", "add"}, {"path", "/completed_events/-"}, {"value", "旧案重审"}}});
  overrides_->apply_overrides("n1", 60, told, "main");
  for (int chapter = 61; chapter <= 100; ++chapter)
    build(chapter, "第" + std::to_string(chapter) + "章，沉默。");
  const auto last = repository_->get_latest_active("n1").value();
  EXPECT_EQ(last.ending_state.applied_action_ids.size(), kKeptAppliedActionIds);
  EXPECT_EQ(last.ending_state.applied_action_ids.back(), last.delta_actions.back().action_id);
  const Json& events = last.ending_state.completed_events;
  ASSERT_EQ(events.size(), kKeptSaveEvents + 1);
  // When added, it stood behind the marks up to chapter 60. Those have since been trimmed, and the
  // marks of later chapters were added behind it, so it is now in front.
  EXPECT_EQ(events[0], "旧案重审");
  for (std::size_t i = 1; i < events.size(); ++i) {
    // events[1] must be chapter 93 and events[8] chapter 100, so the expected marks are those of
    // the last eight chapters.
    EXPECT_TRUE(
        events[i].get<std::string>().starts_with("chapter:" + std::to_string(92 + i) + ":saved:"))
        << events[i];
  }
  // sixtieth was read before the correction was made, so it holds save marks alone, at their
  // limit.
  EXPECT_EQ(sixtieth.ending_state.completed_events.size(), kKeptSaveEvents);
  // Without corrections the machine state is stored once, as the ending state.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM chapter_evolution_snapshots WHERE machine_state_json != ''"), 1);
  EXPECT_EQ(
      count(
          "SELECT chapter_number FROM chapter_evolution_snapshots WHERE machine_state_json != ''"),
      60);
  // The column is empty for chapter 100, so on reading, the ending state has to serve as the
  // machine state too.
  EXPECT_EQ(last.machine_state.to_dict(), last.ending_state.to_dict());
}

// Saves of one chapter keep its newest snapshot and the superseded ones an
// author may still review (corrected, or with an open conflict); the rest go
// with their action log, and every snapshot kept still opens.
TEST_F(EvolutionServicesTest, SupersededSnapshotsGoUnlessACorrectionOrAnOpenConflictHoldsThem) {
  // Four drafts of one chapter: a plain one, one with an open conflict, a corrected one and the
  // newest.
  const auto plain = build(1, "第一稿。");
  const auto with_conflict = build(1, "第二稿。");
  db_->get_connection().execute(
      "INSERT INTO chapter_evolution_conflicts (conflict_id, snapshot_id, novel_id, "
      "chapter_number, resolution_status) "
      "VALUES ('c1', ?, 'n1', 1, 'open')",
      nlohmann::json::array({with_conflict.snapshot_id}));
  db_->get_connection().commit();
  const auto corrected = build(1, "第三稿。");
  overrides_->apply_overrides(
      "n1", 1,
      Json::array({Json{{"op", "replace"}, {"path", "/scene/location"}, {"value", "殿中"}}}),
      "main");
  const auto newest = build(1, "第四稿。");

  EXPECT_EQ(status_of(plain.snapshot_id), "gone");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_evolution_action_log WHERE snapshot_id = '" +
                  plain.snapshot_id + "'"),
            0);
  EXPECT_EQ(status_of(corrected.snapshot_id), "stale");
  // The superseded draft keeps its own patch list, although the same patch has also moved on to
  // the newest snapshot.
  EXPECT_EQ(repository_->get_by_id(corrected.snapshot_id)->human_override_patches.size(), 1u);
  EXPECT_EQ(status_of(with_conflict.snapshot_id), "stale");
  EXPECT_EQ(status_of(newest.snapshot_id), "active");
  EXPECT_EQ(repository_->get_by_chapter("n1", "main", 1)->ending_state.scene["location"], "殿中")
      << "the correction is carried to the newest snapshot";
  EXPECT_GT(count("SELECT COUNT(*) FROM chapter_evolution_action_log WHERE snapshot_id = '" +
                  newest.snapshot_id + "'"),
            0)
      << "actions applied again belong to the newest snapshot";
}

// Asks about chapter 2, so the stored state an outline is held against is that of chapter 1, which
// the first gate test builds.
ports::EvolutionGateRequest gate_request(const std::string& outline,
                                         std::vector<std::string> tags = {}) {
  ports::EvolutionGateRequest request;
  request.novel_id = "n1";
  request.chapter_number = 2;
  request.outline_content = outline;
  request.tags = std::move(tags);
  return request;
}

TEST_F(EvolutionServicesTest, TheGateHoldsTheOutlineAgainstThePreviousState) {
  EvolutionGateServiceImpl gate(repository_.get(), nullptr);
  const auto empty = gate.check(gate_request("任何大纲"));
  EXPECT_TRUE(empty.is_pass);
  EXPECT_TRUE(empty.violations.empty());

  build(1, std::string(60, 'x') + "他正要推开那扇门？");
  const auto open = gate.check(gate_request("主角去集市。"));
  EXPECT_FALSE(open.is_pass);
  ASSERT_EQ(open.violations.size(), 1u);
  EXPECT_EQ(open.violations[0].type, "UNRESOLVED_ACTION");
  EXPECT_EQ(open.violations[0].level, "blocking");
  EXPECT_EQ(open.required_continuations.size(), 1u);
  EXPECT_EQ(open.repair_plan,
            std::vector<std::string>{"开篇承接该动作，或添加 [TimeSkip] / [HardCut]。"});
  // A jump can be declared by a tag or inside the outline, where "[HardCut" is found even without
  // a bracket closing it. The finding then drops from blocking to info and the outline passes, but
  // the continuation is still listed.
  for (const auto& bypassed : {gate.check(gate_request("主角去集市。", {"[HardCut]"})),
                               gate.check(gate_request("[HardCut 主角去集市。"))}) {
    EXPECT_TRUE(bypassed.is_pass);
    ASSERT_EQ(bypassed.violations.size(), 1u);
    EXPECT_EQ(bypassed.violations[0].level, "info");
    EXPECT_EQ(bypassed.violations[0].message,
              "上一章存在未完成动作，当前大纲已声明艺术性跳跃豁免。");
    EXPECT_EQ(bypassed.required_continuations.size(), 1u);
    EXPECT_TRUE(bypassed.repair_plan.empty());
  }
}

TEST_F(EvolutionServicesTest, TheGateFindsTheDeadTheRetoldAndTheLeaks) {
  EvolutionState state = EvolutionState::empty();
  // c1 carries its name in the state and c2 does not, so the name 李四 has to come from the
  // character repository.
  state.characters =
      Json{{"c1", {{"status", "dead"}, {"name", "张三"}}}, {"c2", {{"status", "dead"}}}};
  // The doubled event must be reported once. abc also stands in the outline, yet short:abc must
  // not add a second report.
  state.completed_events =
      Json::array({"chapter:3:duel_at_bridge", "chapter:3:duel_at_bridge", "short:abc"});
  Json facts = Json::array();
  for (int i = 1; i <= 7; ++i) facts.push_back("秘密" + std::to_string(i));
  facts.push_back("众人皆知");
  state.facts["reader_known"] = facts;
  state.facts["character_known"] = Json{{"pov", Json::array({"众人皆知"})}};
  persistence::SqliteUnifiedCharacterRepository characters(*db_);
  characters.save(domain::unified::Character(domain::CharacterId("c2"), "n1", "李四"));
  EvolutionGateServiceImpl gate(repository_.get(), &characters);

  auto request = gate_request(
      "张三在回忆里出现，李四也来了；duel_at_bridge "
      "再来一次；abc。秘密1秘密2秘密3秘密4秘密5秘密6秘密7众人皆知");
  request.pov_character_id = "pov";
  const auto report = gate.check(request, &state);
  std::map<std::string, int> by_type;
  for (const auto& violation : report.violations) ++by_type[violation.type];
  EXPECT_EQ(by_type["DEAD_CHARACTER_REAPPEARS"], 2);
  EXPECT_EQ(by_type["DUPLICATE_EVENT"], 1);
  // The seven secrets are in the outline and unknown to pov, but the reported leaks stop at five.
  // 众人皆知 is no leak, because pov knows it.
  EXPECT_EQ(by_type["POV_LEAK"], 5);
  EXPECT_EQ(report.violations[0].message, "角色 张三 已死亡，但当前大纲仍让其以活跃人物出现。");
  EXPECT_EQ(report.violations[1].message, "角色 李四 已死亡，但当前大纲仍让其以活跃人物出现。");
  EXPECT_FALSE(report.is_pass);
  // The eight findings counted above lead to three repair lines, as many as there are types among
  // them.
  EXPECT_EQ(report.repair_plan.size(), 3u);
}

}  // namespace
}  // namespace vellumor::application::evolution
