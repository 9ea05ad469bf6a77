// Memory atoms, their calibration and the character projection over real
// stores in a temp database file.

#include <thread>

#include <gtest/gtest.h>

#include "application/memory/character_context_compiler.h"
#include "application/memory/character_projection_service.h"
#include "application/memory/legacy_memory_importer.h"
#include "application/memory/narrative_memory_service.h"
#include "domain/cast/unified_character.h"
#include "domain/character_state/character_state.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"

namespace vellumor::application::memory {
namespace {

using Json = nlohmann::ordered_json;

class NarrativeMemoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    add_novel("n2");
    repository_ = std::make_unique<persistence::SqliteNarrativeMemoryRepository>(*db_);
    memory_ = std::make_unique<NarrativeMemoryServiceImpl>(*repository_);
    states_ = std::make_unique<persistence::SqliteCharacterStateRepository>(*db_);
    unified_ = std::make_unique<persistence::SqliteUnifiedCharacterRepository>(*db_);
    triples_ = std::make_unique<persistence::SqliteTripleRepository>(*db_);
    debts_ = std::make_unique<persistence::SqliteNarrativeDebtRepository>(*db_);
    projections_ = std::make_unique<CharacterProjectionServiceImpl>(
        CharacterProjectionServiceImpl::Collaborators{memory_.get(), unified_.get(), states_.get(),
                                                      triples_.get(), debts_.get()});
  }

  domain::memory::MemoryAtom remember(const std::string& type, std::optional<int> chapter,
                                      const std::string& span,
                                      const std::string& status = "candidate",
                                      Json payload = Json::object()) {
    ports::RememberOptions options;
    options.chapter_number = chapter;
    options.text_span = span;
    options.status = status;
    return memory_->remember("n1", "hero", type, payload, options);
  }

  persistence::SqliteWritesBypass direct_writes_;
  std::unique_ptr<persistence::SqliteNarrativeMemoryRepository> repository_;
  std::unique_ptr<NarrativeMemoryServiceImpl> memory_;
  std::unique_ptr<persistence::SqliteCharacterStateRepository> states_;
  std::unique_ptr<persistence::SqliteUnifiedCharacterRepository> unified_;
  std::unique_ptr<persistence::SqliteTripleRepository> triples_;
  std::unique_ptr<persistence::SqliteNarrativeDebtRepository> debts_;
  std::unique_ptr<CharacterProjectionServiceImpl> projections_;
};

TEST_F(NarrativeMemoryTest, OneAtomPerIdentityAndAnEmptyChapterIsNotZero) {
  const auto first = remember("scar", 3, "断剑", "candidate", Json{{"impact", "旧"}});
  const auto second = remember("scar", 3, "断剑", "confirmed", Json{{"impact", "新"}});
  EXPECT_EQ(second.id, first.id);
  remember("fact", std::nullopt, "同一句");
  remember("fact", 0, "同一句");
  const auto atoms = memory_->atoms_for_entity("n1", "hero");
  ASSERT_EQ(atoms.size(), 3u);
  EXPECT_EQ(atoms[0]["status"], "confirmed");
  EXPECT_EQ(atoms[0]["payload"]["impact"], "新");
}

TEST_F(NarrativeMemoryTest, CalibratingAnAtomOfAnotherNovelWritesNothing) {
  const auto atom = remember("fact", 2, "线索");
  EXPECT_FALSE(memory_->update_status("n2", atom.id, "confirmed", "confirm", "").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_calibration_actions"), 0);
  const auto confirmed = memory_->update_status("n1", atom.id, "confirmed", "promote", "留");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ((*confirmed)["status"], "confirmed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_calibration_actions WHERE action = 'promote' AND "
                  "note = '留'"),
            1);
  EXPECT_EQ(memory_->candidates_for_chapter("n1", 2).size(), 0u);
}

// Stores from two threads, both queued to the one writer, keep one atom.
class QueuedMemoryTest : public QueuedWriteTest {};

TEST_F(QueuedMemoryTest, TwoThreadsStoringOneIdentityLeaveOneAtom) {
  add_novel("n1");
  persistence::SqliteNarrativeMemoryRepository repository(*db_);
  NarrativeMemoryServiceImpl memory(repository);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ports::RememberOptions options;
      options.chapter_number = 5;
      options.text_span = "同一条记忆";
      memory.remember("n1", "hero", "fact", Json{{"from", i}}, options);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms"), 1);
}

class ProjectionTest : public NarrativeMemoryTest {
 protected:
  void hero_state(int scars, int emotions) {
    domain::CharacterState state;
    state.character_id = "hero";
    state.novel_id = "n1";
    state.current_state_summary = "重伤未愈";
    state.last_updated_chapter = 30;
    for (int i = 1; i <= scars; ++i)
      state.scars.emplace_back("s" + std::to_string(i), "事件" + std::to_string(i), i,
                               i == 1 ? "" : "影响");
    for (int i = 1; i <= emotions; ++i)
      state.emotional_arc.emplace_back(i, "情绪" + std::to_string(i), "触发" + std::to_string(i),
                                       3);
    states_->save(state);
  }
};

TEST_F(ProjectionTest, CapsOrderingAndLocks) {
  domain::unified::Character hero(domain::CharacterId("hero"), "n1", "林夜");
  hero.public_profile = "落魄剑客";
  hero.core_belief = "守诺";
  hero.verbal_tic = "罢了";
  hero.voice_style = "冷";
  unified_->save(hero);
  hero_state(10, 20);
  for (int i = 0; i < 25; ++i) remember("fact", 40, "候选" + std::to_string(i));
  for (int i = 0; i < 12; ++i) {
    debts_->save(domain::NarrativeDebt("", "n1", domain::DebtType::kCharacterArc,
                                       "债" + std::to_string(i), 1, std::nullopt, 2, false,
                                       std::nullopt, {"hero"}));
  }
  const Json data = projections_->get_projection("n1", "hero", true);
  EXPECT_EQ(data["name"], "林夜");
  EXPECT_EQ(data["active_scars"].size(), 8u);
  EXPECT_EQ(data["active_motivations"].size(), 0u);
  ASSERT_EQ(data["emotional_arc"].size(), 12u);
  EXPECT_EQ(data["emotional_arc"][0]["chapter"], 9);
  EXPECT_EQ(data["emotional_arc"][11]["chapter"], 20);
  EXPECT_EQ(data["candidate_memories"].size(), 20u);
  EXPECT_EQ(data["recent_evidence"].size(), 12u);
  EXPECT_EQ(data["arc_debts"].size(), 10u);
  EXPECT_EQ(data["current_state"]["summary"], "重伤未愈");
  EXPECT_EQ(data["voice_fingerprint"]["catchphrases"], Json::array({"罢了"}));
  const std::string t0 = data["context_locks"]["t0"];
  EXPECT_EQ(t0.find("知识边界:"), std::string::npos);
  EXPECT_EQ(t0.rfind(" | 禁止漂移:不得无因违背核心信念：守诺"),
            t0.size() - std::string(" | 禁止漂移:不得无因违背核心信念：守诺").size());
  EXPECT_NE(t0.find("口癖:罢了"), std::string::npos);
  EXPECT_EQ(data["context_locks"]["t2"], "- 林夜：允许过场/提及，禁止抢走主线焦点");
  ASSERT_TRUE(memory_->get_projection("n1", "hero", "character"));
}

TEST_F(ProjectionTest, RejectionSurvivesARebuild) {
  hero_state(1, 0);
  projections_->get_projection("n1", "hero", true);
  std::string state_atom;
  for (const auto& atom : memory_->atoms_for_entity("n1", "hero")) {
    if (atom["memory_type"] == "state") state_atom = atom["id"];
  }
  ASSERT_FALSE(state_atom.empty());
  ASSERT_TRUE(memory_->update_status("n1", state_atom, "rejected", "reject", ""));
  const Json rebuilt = projections_->get_projection("n1", "hero", true);
  EXPECT_EQ(repository_->get_atom("n1", state_atom)->status, "rejected");
  // A rejected state no longer speaks for the character; the stored state does.
  EXPECT_EQ(rebuilt["current_state"]["summary"], "重伤未愈");
}

TEST_F(ProjectionTest, ACharacterOfAnotherNovelGivesAnEmptyConstitution) {
  unified_->save(domain::unified::Character(domain::CharacterId("hero"), "n2", "别书之人"));
  hero_state(0, 0);
  const Json data = projections_->get_projection("n1", "hero", true);
  EXPECT_EQ(data["name"], "hero");
  EXPECT_EQ(data["constitution"], Json::object());
  EXPECT_EQ(data["current_state"]["summary"], "重伤未愈");
}

TEST(CharacterContextCompiler, ScarWithoutImpactAndBeliefDrift) {
  const CharacterContextCompiler compiler;
  const Json with_belief = compiler.compile(Json{
      {"name", "林夜"},
      {"constitution", Json{{"core_belief", "守诺"}}},
      {"active_scars", Json::array({Json{{"source_event", "师门被灭"}}, Json{{"impact", "畏火"}}})},
      {"relationships", Json::array({Json{{"description", "宿敌"}}, Json{{"text", "旧友"}},
                                     Json{{"description", "第三"}}})}});
  EXPECT_EQ(
      with_belief["t0"],
      "- 林夜 | 核心信念:守诺 | 创伤:师门被灭 | 创伤:->畏火 | 禁止漂移:不得无因违背核心信念：守诺");
  EXPECT_EQ(with_belief["t1"], "- 林夜 | 关系张力:宿敌；旧友");
  const Json plain =
      compiler.compile(Json{{"entity_id", "e9"}, {"current_state", Json{{"summary", "平静"}}}});
  EXPECT_EQ(plain["t0"], "- e9 | 当前状态:平静");
  EXPECT_EQ(plain["t1"], "- e9 | 状态:平静");
}

TEST_F(NarrativeMemoryTest, BundleItemSpanIsTheFirstTextCutTo240) {
  LegacyMemoryImporter importer(*memory_);
  const std::string long_text(300 * 3, 'x');
  const auto atom =
      importer.remember_bundle_item("n1", "hero", "voice", Json{{"content", std::string(300, 'y')}},
                                    7, "林夜", "dialogue_extract");
  EXPECT_EQ(atom.text_span.size(), 240u);
  EXPECT_EQ(atom.source, "dialogue_extract");
  EXPECT_EQ(atom.status, "candidate");
  EXPECT_EQ(count("SELECT COUNT(*) FROM narrative_entities WHERE canonical_name = '林夜'"), 1);
}

}  // namespace
}  // namespace vellumor::application::memory
