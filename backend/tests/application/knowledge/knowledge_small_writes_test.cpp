/*
 * Exercises the knowledge service's small writes (a chapter summary, a chapter's micro-beats, one
 * fact) against a database and checks that each leaves the other stored knowledge as it was. Both
 * tests start from the same seeded facts and a premise lock. One runs the writes in a second
 * thread while the main thread confirms the facts through the triple repository, which finds them
 * under the ids the knowledge repository saved. The other runs the writes in turn and reads the
 * whole knowledge back.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/knowledge/knowledge_service.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

using namespace vellumor;
using nlohmann::json;

namespace {

class KnowledgeSmallWritesTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }

  // `count` chapter-inferred facts of confidence 0.6.
  void seed_inferred(int count) {
    // Ids run f0, f1 and so on, and each object differs too, so no two facts share a subject,
    // predicate and object. The tests look the rows up by these ids.
    json facts = json::array();
    for (int index = 0; index < count; ++index) {
      facts.push_back({{"id", fmt::format("f{}", index)},
                       {"subject", "林舟"},
                       {"predicate", "认识"},
                       {"object", fmt::format("路人{}", index)},
                       {"confidence", 0.6},
                       {"source_type", "chapter_inferred"}});
    }
    persistence::SqliteWritesBypass direct;
    persistence::SqliteKnowledgeRepository(*db_).save_all(
        "n1", {{"premise_lock", "少年出山"}, {"facts", facts}});
  }
};

// Fault: a micro-beat patch (and a summary or fact upsert) read the whole
// knowledge and saved it whole, so a knowledge-graph confirm committed in
// between was written back to its old confidence and source.
TEST_F(KnowledgeSmallWritesTest, AConfirmDuringMicroBeatPatchesIsNeverLost) {
  constexpr int kFacts = 120;
  seed_inferred(kFacts);
  // The only variables both threads change or poll, hence atomic: the main thread clears
  // confirming, and the patcher raises rounds.
  std::atomic<bool> confirming{true};
  std::atomic<int> rounds{0};
  std::thread patcher([&] {
    persistence::SqliteWritesBypass direct;
    persistence::SqliteKnowledgeRepository repository(*db_);
    application::KnowledgeService service(repository);
    for (int round = 0; confirming.load(); ++round) {
      // The chapter cycles through 1 to 5: round 0 patches chapter 1, round 4 chapter 5, round 5
      // chapter 1 again. Chapter 6 is left to the summary below, so the two writes never meet in
      // one chapter.
      service.patch_chapter_micro_beats("n1", 1 + round % 5,
                                        json::array({{{"beat", fmt::format("节拍{}", round)}}}));
      domain::knowledge::ChapterSummary summary;
      summary.chapter_id = 6;
      summary.summary = fmt::format("第{}次摘要", round);
      service.upsert_chapter_summary("n1", summary);
      // The id is the same in each round, so later rounds replace this fact instead of adding
      // more. The final count relies on that.
      service.upsert_fact("n1", "note", "林舟", "记下", fmt::format("第{}件事", round));
      // Raised after all three writes, so a value above zero means one full round has finished.
      ++rounds;
    }
  });
  // The patches are under way before the confirms start: on a busy machine the
  // thread could otherwise begin only after the last confirm.
  while (rounds.load() == 0) std::this_thread::yield();
  {
    persistence::SqliteWritesBypass direct;
    persistence::SqliteTripleRepository triples(*db_);
    for (int index = 0; index < kFacts; ++index) {
      auto triple = triples.get_by_id("n1", fmt::format("f{}", index));
      // A fatal ASSERT would return from the test with the patcher still joinable, and destroying
      // a joinable std::thread ends the process. A missing triple is therefore recorded and
      // skipped.
      EXPECT_TRUE(triple) << index;
      if (!triple) continue;
      triple->confirm();
      triples.update(*triple);
    }
  }
  // The patcher's loop has no other exit, so the flag must be cleared before the join or the join
  // would wait forever.
  confirming = false;
  patcher.join();

  // The pattern matches the seeded ids and leaves out "note". A fact seeded at 0.6 as
  // chapter_inferred must now be 1.0 and manual, so a single stale write-back would bring the
  // count below 120.
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1' AND id LIKE 'f%' AND "
                  "confidence = 1.0 "
                  "AND source_type = 'manual'"),
            kFacts);
  const auto knowledge = persistence::SqliteKnowledgeRepository(*db_).get_by_novel_id("n1").value();
  EXPECT_EQ(knowledge.premise_lock, "少年出山");
  // 120 seeded facts plus the one "note" fact make 121.
  EXPECT_EQ(knowledge.facts.size(), static_cast<std::size_t>(kFacts + 1));
}

TEST_F(KnowledgeSmallWritesTest, EachUpsertWritesItsOwnRowOnly) {
  seed_inferred(2);
  persistence::SqliteWritesBypass direct;
  persistence::SqliteKnowledgeRepository repository(*db_);
  application::KnowledgeService service(repository);
  domain::knowledge::ChapterSummary summary;
  summary.chapter_id = 3;
  summary.summary = "林舟下山";
  summary.beat_sections = {"起", "承"};
  service.upsert_chapter_summary("n1", summary);
  // Chapter 3 already has a summary and beat sections, which this patch must keep. Chapter 4 has
  // nothing yet, so the next patch has to create its entry.
  service.patch_chapter_micro_beats("n1", 3, json::array({{{"beat", "拔剑"}}}));
  service.patch_chapter_micro_beats("n1", 4, json::array({{{"beat", "收剑"}}}));
  service.upsert_fact("n1", "m1", "林舟", "持有", "长剑", 3, "旧物");

  const auto knowledge = repository.get_by_novel_id("n1").value();
  EXPECT_EQ(knowledge.premise_lock, "少年出山");
  ASSERT_EQ(knowledge.chapters.size(), 2u);
  EXPECT_EQ(knowledge.chapters[0].summary, "林舟下山");
  EXPECT_EQ(knowledge.chapters[0].beat_sections, (std::vector<std::string>{"起", "承"}));
  EXPECT_EQ(knowledge.chapters[0].micro_beats, json::array({{{"beat", "拔剑"}}}));
  // No call above sets a sync status; the summarised chapter and the one made by a patch both read
  // back as draft.
  EXPECT_EQ(knowledge.chapters[0].sync_status, "draft");
  EXPECT_EQ(knowledge.chapters[1].micro_beats, json::array({{{"beat", "收剑"}}}));
  EXPECT_EQ(knowledge.chapters[1].sync_status, "draft");
  // Two seeded facts plus m1, which comes last.
  ASSERT_EQ(knowledge.facts.size(), 3u);
  EXPECT_EQ(knowledge.facts[2].object, "长剑");
  EXPECT_EQ(knowledge.facts[2].chapter_id.value_or(0), 3);
  EXPECT_EQ(knowledge.facts[2].note, "旧物");
  // An id of spaces alone counts as missing and is refused with an exception.
  EXPECT_THROW(service.upsert_fact("n1", "  ", "林舟", "持有", "长剑"), std::invalid_argument);

  // A book that has no knowledge row yet gets one, with an empty premise lock.
  add_novel("n2");
  // Even an empty beat list creates the chapter entry.
  service.patch_chapter_micro_beats("n2", 1, json::array());
  EXPECT_EQ(repository.get_by_novel_id("n2").value().chapters.size(), 1u);
}

}  // namespace
