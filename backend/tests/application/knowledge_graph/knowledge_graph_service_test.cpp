// Rule inference from a chapter's element links over a real database file:
// every rule with its confidence and evidence, and a second run that merges.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "application/knowledge_graph/knowledge_graph_service.h"
#include "domain/structure/story_node.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application {
namespace {

using domain::ElementType;
using domain::Importance;
using domain::RelationType;

// Gives each test a novel with one chapter node, node-3, told from the point of view of c1. A test
// adds element links with link(), runs the service's inference on that node, then compares what
// was returned with what stored() reads back from the triple table.
class KnowledgeGraphServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, since the repositories below are built on *db_ and the node
    // is saved under novel n1.
    DatabaseTest::SetUp();
    add_novel("n1");
    triples_ = std::make_unique<persistence::SqliteTripleRepository>(*db_);
    elements_ = std::make_unique<persistence::SqliteChapterElementRepository>(*db_);
    nodes_ = std::make_unique<persistence::SqliteStoryNodeRepository>(*db_);
    service_ = std::make_unique<KnowledgeGraphService>(*triples_, *elements_, *nodes_);
    domain::StoryNode chapter("node-3", "n1", domain::NodeType::kChapter, 3, "第三章", 3);
    // The point-of-view rule takes c1 from this field and not from a link, so it has to be set
    // before the node is saved.
    chapter.pov_character_id = "c1";
    nodes_->save(chapter);
  }

  // The default importance matters: a character linked as kNormal still counts for the
  // acquaintance rule but not for the interaction rule, which needs kMajor.
  void link(const std::string& id, ElementType type, const std::string& element,
            RelationType relation, Importance importance = Importance::kNormal) {
    domain::ChapterElement element_link(id, "node-3", type, element, relation, importance);
    // Counts up from 1 across the test, so links are ordered as the test adds them.
    element_link.appearance_order = static_cast<int>(++order_);
    elements_->save(element_link);
  }

  // "subject predicate object" -> confidence, for every stored triple.
  std::map<std::string, double> stored() {
    // Triples with the same subject, predicate and object would fall onto one key and the last
    // confidence would win, so the map's size counts distinct statements, not rows.
    std::map<std::string, double> out;
    for (const auto& triple : triples_->get_by_novel_sync("n1")) {
      out[triple.subject_id + " " + triple.predicate + " " + triple.object_id] = triple.confidence;
    }
    return out;
  }

  // Members are destroyed in reverse order: the service goes before the repositories it was given,
  // and this object, declared first, outlives them all.
  persistence::SqliteWritesBypass direct_writes_;
  std::unique_ptr<persistence::SqliteTripleRepository> triples_;
  std::unique_ptr<persistence::SqliteChapterElementRepository> elements_;
  std::unique_ptr<persistence::SqliteStoryNodeRepository> nodes_;
  std::unique_ptr<KnowledgeGraphService> service_;
  int order_ = 0;
};

TEST_F(KnowledgeGraphServiceTest, SevenRulesWithTheirConfidencesAndEvidence) {
  link("e1", ElementType::kCharacter, "c1", RelationType::kAppears, Importance::kMajor);
  link("e2", ElementType::kCharacter, "c2", RelationType::kAppears, Importance::kMajor);
  // As a minor character c3 is left out of the acquaintance and interaction rules, yet still gets
  // a triple for the location, the item, the organization and the event.
  link("e3", ElementType::kCharacter, "c3", RelationType::kAppears, Importance::kMinor);
  link("e4", ElementType::kLocation, "L", RelationType::kScene);
  link("e5", ElementType::kItem, "I", RelationType::kUses);
  link("e6", ElementType::kOrganization, "O", RelationType::kInvolved);
  link("e7", ElementType::kEvent, "E", RelationType::kOccurs);
  link("e8", ElementType::kLocation, "M", RelationType::kMentioned);  // no rule reads a mention

  const auto candidates = service_->infer_from_chapter("node-3");
  // One acquaintance, one interaction, three characters times four elements (L, I, O, E) and one
  // event at a location: 1 + 1 + 12 + 1 = 15.
  ASSERT_EQ(candidates.size(), 15u);
  EXPECT_EQ(candidates[0].predicate, "认识");  // rule order
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the id is left open.
  EXPECT_EQ(candidates[0].id.rfind("triple-", 0), 0u);
  EXPECT_EQ(candidates[0].source_chapter_id, "node-3");
  // The first appearance is the chapter number as text, while the source chapter above is the
  // node's id.
  EXPECT_EQ(candidates[0].first_appearance, "3");

  const std::map<std::string, double> expected = {
      {"c1 认识 c2", 0.6},     {"c1 互动 c2", 0.7},     {"c1 到访过 L", 0.9},
      {"c2 到访过 L", 0.9},    {"c3 到访过 L", 0.9},    {"c1 使用过 I", 0.8},
      {"c2 使用过 I", 0.8},    {"c3 使用过 I", 0.8},    {"c1 与...有关 O", 0.6},
      {"c2 与...有关 O", 0.6}, {"c3 与...有关 O", 0.6}, {"c1 参与 E", 0.9},
      {"c2 参与 E", 0.9},      {"c3 参与 E", 0.9},      {"E 发生于 L", 1.0},
  };
  // Comparing whole maps also catches extra triples, such as one made from the mention of M.
  EXPECT_EQ(stored(), expected);

  // Evidence names the rule, the chapter node and the links (rows by rule
  // and role).
  auto& knowledge = triples_->knowledge_repository();
  // Predicate and subject are enough as a key here, because no subject has two objects under one
  // predicate in this chapter.
  std::map<std::string, std::string> evidence;
  for (const auto& entry : knowledge.list_chapter_inference_evidence("n1", "node-3")) {
    std::string rows;
    for (const auto& row : entry["provenance"]) {
      rows += row["rule_id"].get<std::string>() + "/" +
              (row["chapter_element_id"].is_null() ? "-"
                                                   : row["chapter_element_id"].get<std::string>()) +
              "/" + row["role"].get<std::string>() + " ";
    }
    evidence[entry["fact"]["predicate"].get<std::string>() + ":" +
             entry["fact"]["subject"].get<std::string>()] = rows;
  }
  EXPECT_EQ(evidence["认识:c1"], "coappearance/e1/evidence coappearance/e2/evidence ");
  // The second row has no element id and prints as a dash, because the point of view comes from
  // the chapter node and not from a link.
  EXPECT_EQ(evidence["互动:c1"], "pov_interaction/e2/evidence pov_interaction/-/pov_context ");
  EXPECT_EQ(evidence["发生于:E"],
            "event_location/e4/object_element event_location/e7/subject_element ");
}

TEST_F(KnowledgeGraphServiceTest, SecondRunMergesIntoTheStoredTriples) {
  link("e1", ElementType::kCharacter, "c1", RelationType::kAppears, Importance::kMajor);
  // Normal importance keeps the acquaintance with c1 but rules out the interaction, which is
  // checked below.
  link("e2", ElementType::kCharacter, "c2", RelationType::kAppears, Importance::kNormal);
  link("e3", ElementType::kEvent, "E", RelationType::kOccurs);
  link("e4", ElementType::kLocation, "L", RelationType::kScene);
  service_->infer_from_chapter("node-3");
  const auto first = stored();
  EXPECT_DOUBLE_EQ(first.at("c1 认识 c2"), 0.6);
  EXPECT_EQ(first.count("c1 互动 c2"), 0u);  // c2 is not major

  const auto again = service_->infer_from_chapter("node-3");
  const auto second = stored();
  EXPECT_EQ(second.size(), first.size());
  // The second run finds the same statement and raises it from 0.6 to 0.7 without adding a row.
  // The event's location already stands at 1.0 and goes no higher.
  EXPECT_DOUBLE_EQ(second.at("c1 认识 c2"), 0.7);
  EXPECT_DOUBLE_EQ(second.at("E 发生于 L"), 1.0);
  EXPECT_DOUBLE_EQ(again[0].confidence, 0.6);  // the candidate keeps its rule's confidence

  // An unknown node gives an empty list and an unknown novel gives zero counts; neither throws.
  EXPECT_TRUE(service_->infer_from_chapter("missing-node").empty());
  EXPECT_EQ(service_->infer_from_novel("no-such-novel"),
            (nlohmann::ordered_json{
                {"total_chapters", 0}, {"inferred_triples", 0}, {"updated_triples", 0}}));
}

}  // namespace
}  // namespace vellumor::application

namespace vellumor::application {
namespace {

TEST_F(KnowledgeGraphServiceTest, AManualFactMatchedByARuleGainsEvidenceButStaysManual) {
  domain::bible::TripleInit init;
  init.id = "manual-1";
  init.novel_id = "n1";
  init.subject_type = "character";
  init.subject_id = "c1";
  init.predicate = "认识";
  init.object_type = "character";
  init.object_id = "c2";
  // Set below the 0.6 of the acquaintance rule, so that a change made by the run shows up.
  init.confidence = 0.5;
  init.source_type = "manual";
  triples_->persist_triple_sync("n1", domain::bible::Triple(init));
  // Both links have the default normal importance, so only the acquaintance rule matches and a
  // single triple is expected.
  link("e1", ElementType::kCharacter, "c1", RelationType::kAppears);
  link("e2", ElementType::kCharacter, "c2", RelationType::kAppears);

  service_->infer_from_chapter("node-3");
  const auto stored = triples_->get_by_novel_sync("n1");
  // The match is made on subject, predicate and object: the candidate joins the manual row under
  // its existing id, and confidence moves from 0.5 to 0.6 while the source stays manual.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "manual-1");
  EXPECT_DOUBLE_EQ(stored[0].confidence, 0.6);
  EXPECT_EQ(stored[0].source_type, domain::bible::SourceType::kManual);
  // The run adds the chapter to the fact, by its number as text.
  EXPECT_EQ(stored[0].related_chapters, std::vector<std::string>{"3"});
  // Its evidence is there, but a chapter revoke never deletes a manual fact.
  auto& knowledge = triples_->knowledge_repository();
  EXPECT_EQ(
      knowledge.revoke_chapter_inference_for_story_node("n1", "node-3")["deleted_inferred_facts"],
      0);
  EXPECT_EQ(triples_->get_by_novel_sync("n1").size(), 1u);
}

}  // namespace
}  // namespace vellumor::application
