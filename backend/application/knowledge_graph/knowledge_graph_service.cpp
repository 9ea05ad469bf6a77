/*
 * Pairs the element links of a chapter under fixed rules and turns each pair into a relation with
 * its evidence. build_candidates only reads; infer_from_chapter takes its result, looks up which
 * relations are stored, sorts the candidates into new writes and reinforcements, and hands both to
 * the triple repository in one batch. infer_from_novel repeats this chapter by chapter. The
 * relation key decides what counts as the same relation, since each candidate has a fresh id.
 */
#include "application/knowledge_graph/knowledge_graph_service.h"

#include <algorithm>
#include <map>
#include <optional>

#include "application/indexing/triple_index_sync.h"
#include "common/ids/ids.h"
#include "domain/structure/chapter_element_repository.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application {

namespace {

using domain::ChapterElement;
using domain::ElementType;
using domain::Importance;
using domain::RelationType;
using domain::knowledge::TripleProvenanceRecord;

// The id goes into the evidence, the predicate and the types into the triple, and the confidence
// is where a new relation starts. The pointers refer to string literals, which live as long as the
// process.
struct Rule {
  const char* id;
  const char* predicate;
  const char* subject_type;
  const char* object_type;
  double confidence;
};

// The predicates are data: each is written into the triples its rule makes. Two rules can fire for
// one pair of characters, as with this one and the next, and each then makes a candidate of its
// own.
constexpr Rule kCoappearance{"coappearance", "认识", "character", "character", 0.6};
constexpr Rule kPovInteraction{"pov_interaction", "互动", "character", "character", 0.7};
constexpr Rule kCharacterLocation{"character_location", "到访过", "character", "location", 0.9};
constexpr Rule kCharacterItem{"character_item", "使用过", "character", "item", 0.8};
constexpr Rule kCharacterOrganization{"character_organization", "与...有关", "character",
                                      "organization", 0.6};
constexpr Rule kCharacterEvent{"character_event", "参与", "character", "event", 0.9};
constexpr Rule kEventLocation{"event_location", "发生于", "event", "location", 1.0};

// The chapter facts every candidate of one node shares.
struct NodeContext {
  std::string node_id;
  std::string novel_id;
  // Held as text because it goes into first_appearance and related_chapters: chapter 12 gives "12"
  // and ["12"].
  std::string chapter_number;
};

InferenceCandidate make_candidate(const NodeContext& node, const Rule& rule,
                                  const std::string& subject_id, const std::string& object_id,
                                  std::vector<TripleProvenanceRecord> evidence) {
  domain::bible::TripleInit init;
  // Eight hex digits of a new UUID, so even two candidates for the same relation differ in id.
  // Which id lasts is settled in infer_from_chapter.
  init.id = "triple-" + ids::uuid4_hex().substr(0, 8);
  init.novel_id = node.novel_id;
  init.subject_type = rule.subject_type;
  init.subject_id = subject_id;
  init.predicate = rule.predicate;
  init.object_type = rule.object_type;
  init.object_id = object_id;
  init.confidence = rule.confidence;
  init.source_type = "chapter_inferred";
  init.source_chapter_id = node.node_id;
  init.first_appearance = node.chapter_number;
  // A list of one, so that merging a repeated relation can add its chapters entry by entry.
  init.related_chapters = nlohmann::ordered_json::array({node.chapter_number});
  return InferenceCandidate{domain::bible::Triple(std::move(init)), std::move(evidence)};
}

// The link is null when the evidence comes from the node itself, as for the point-of-view
// character; the record then names no element.
TripleProvenanceRecord evidence(const NodeContext& node, const Rule& rule,
                                const ChapterElement* link, const char* role) {
  return TripleProvenanceRecord{
      rule.id, node.node_id, link != nullptr ? std::optional<std::string>(link->id) : std::nullopt,
      role};
}

// The result points into `links`, so the caller must keep that vector alive and unchanged while
// using it. The order of the links is kept.
std::vector<const ChapterElement*> links_of(const std::vector<ChapterElement>& links,
                                            ElementType type, RelationType relation) {
  std::vector<const ChapterElement*> kept;
  for (const auto& link : links) {
    if (link.element_type == type && link.relation_type == relation) kept.push_back(&link);
  }
  return kept;
}

// Subject links × object links, each pair with subject and object evidence.
void product(const NodeContext& node, const Rule& rule,
             const std::vector<const ChapterElement*>& subjects,
             const std::vector<const ChapterElement*>& objects,
             std::vector<InferenceCandidate>& out) {
  // Two characters and three locations give six candidates, grouped by character; an empty side
  // gives none.
  for (const ChapterElement* subject : subjects) {
    for (const ChapterElement* object : objects) {
      out.push_back(make_candidate(node, rule, subject->element_id, object->element_id,
                                   {evidence(node, rule, subject, "subject_element"),
                                    evidence(node, rule, object, "object_element")}));
    }
  }
}

}  // namespace

// The order of the blocks matters: when two candidates share a relation key, infer_from_chapter
// keeps the first as the new triple and folds the later one into it.
std::vector<InferenceCandidate> KnowledgeGraphService::build_candidates(
    const std::string& chapter_id) {
  std::vector<InferenceCandidate> candidates;
  const auto node = nodes_.get_by_id(chapter_id);
  if (!node) return candidates;
  const NodeContext context{node->id, node->novel_id, std::to_string(node->number)};
  const std::vector<ChapterElement> links = elements_.get_by_chapter(chapter_id);

  // The full list also feeds the products below, so a character too minor for an acquaintance
  // still gets places, items and events.
  const auto characters = links_of(links, ElementType::kCharacter, RelationType::kAppears);
  std::vector<const ChapterElement*> acquainted;
  for (const ChapterElement* link : characters) {
    if (link->importance == Importance::kMajor || link->importance == Importance::kNormal)
      acquainted.push_back(link);
  }
  // Starting the second index after the first takes each pair once: three links give 1-2, 1-3 and
  // 2-3. The subject is the one that comes earlier in the links.
  for (std::size_t first = 0; first < acquainted.size(); ++first) {
    for (std::size_t second = first + 1; second < acquainted.size(); ++second) {
      candidates.push_back(make_candidate(
          context, kCoappearance, acquainted[first]->element_id, acquainted[second]->element_id,
          {evidence(context, kCoappearance, acquainted[first], "evidence"),
           evidence(context, kCoappearance, acquainted[second], "evidence")}));
    }
  }

  // The point-of-view character comes from the node and needs no link of its own in the chapter.
  if (node->pov_character_id && !node->pov_character_id->empty()) {
    for (const ChapterElement* link : characters) {
      // Only major characters count here, and the point-of-view character is not paired with
      // itself.
      if (link->importance != Importance::kMajor || link->element_id == *node->pov_character_id)
        continue;
      candidates.push_back(
          make_candidate(context, kPovInteraction, *node->pov_character_id, link->element_id,
                         {evidence(context, kPovInteraction, nullptr, "pov_context"),
                          evidence(context, kPovInteraction, link, "evidence")}));
    }
  }

  // Taken out once, since locations and events each feed two rules.
  const auto locations = links_of(links, ElementType::kLocation, RelationType::kScene);
  const auto events = links_of(links, ElementType::kEvent, RelationType::kOccurs);
  product(context, kCharacterLocation, characters, locations, candidates);
  product(context, kCharacterItem, characters,
          links_of(links, ElementType::kItem, RelationType::kUses), candidates);
  product(context, kCharacterOrganization, characters,
          links_of(links, ElementType::kOrganization, RelationType::kInvolved), candidates);
  product(context, kCharacterEvent, characters, events, candidates);
  product(context, kEventLocation, events, locations, candidates);
  return candidates;
}

std::vector<domain::bible::Triple> KnowledgeGraphService::infer_from_chapter(
    const std::string& chapter_id) {
  std::vector<InferenceCandidate> candidates = build_candidates(chapter_id);
  // Guards the front() below; a chapter without candidates writes nothing and reports no change.
  if (candidates.empty()) return {};
  const std::string novel_id = candidates.front().triple.novel_id;

  // keys[i] belongs to candidates[i]; the loop below relies on the shared index.
  std::vector<domain::bible::Triple::RelationKey> keys;
  keys.reserve(candidates.size());
  for (const InferenceCandidate& candidate : candidates)
    keys.push_back(candidate.triple.get_relation_key());
  // Read once, before anything is written, so it cannot show relations this run is about to add;
  // new_in_run covers those.
  const auto stored = triples_.find_relation_ids(novel_id, keys);

  // A stored relation (or one stored earlier in this run) gains the
  // chapter, 0.1 confidence and the evidence, keeping its id and source
  // type. Every write of the run goes in one transaction: one round trip to
  // the writer, and a failing store leaves nothing half written.
  std::vector<persistence::SqliteTripleRepository::InferredWrite> writes;
  std::vector<persistence::SqliteTripleRepository::Reinforcement> reinforcements;
  // Maps a key to its position in writes instead of a pointer, because push_back may move the
  // elements.
  std::map<domain::bible::Triple::RelationKey, std::size_t> new_in_run;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const InferenceCandidate& candidate = candidates[index];
    // Tested first, so a stored relation met twice in the run yields two reinforcements and no new
    // triple.
    if (auto found = stored.find(keys[index]); found != stored.end()) {
      reinforcements.push_back(
          {found->second, candidate.triple.related_chapters, candidate.evidence});
    } else if (auto earlier = new_in_run.find(keys[index]); earlier != new_in_run.end()) {
      auto& target = writes[earlier->second];
      for (const auto& chapter : candidate.triple.related_chapters)
        target.triple.add_related_chapter(chapter);
      // A relation that starts at 0.6 and is met a second time in the run is written with 0.7 and
      // the evidence of both candidates.
      target.triple.increase_confidence(0.1);
      target.records.insert(target.records.end(), candidate.evidence.begin(),
                            candidate.evidence.end());
    } else {
      new_in_run.emplace(keys[index], writes.size());
      // Copied, not moved: the copy may still gain confidence and evidence, while the candidate is
      // returned with its rule's own values.
      writes.push_back({candidate.triple, candidate.evidence, /*is_new=*/true});
    }
  }
  triples_.save_inferred_batch(novel_id, writes, reinforcements);
  // Comes after the save, so a batch that throws reports no change.
  report_novel_facts_changed(novel_id);

  std::vector<domain::bible::Triple> triples;
  triples.reserve(candidates.size());
  for (auto& candidate : candidates) triples.push_back(std::move(candidate.triple));
  return triples;
}

// Each chapter is saved in its own batch, so an error in the fifth leaves the first four stored.
// The count is of candidates, not of new rows: a second run over unchanged links counts the same
// number again, though it only reinforces.
nlohmann::ordered_json KnowledgeGraphService::infer_from_novel(const std::string& novel_id) {
  const auto chapters = nodes_.get_chapters_by_novel(novel_id);
  int inferred = 0;
  for (const auto& chapter : chapters)
    inferred += static_cast<int>(infer_from_chapter(chapter.id).size());
  // The global pass (acquaintance to familiarity, resident locations) works
  // on frequency tables that nothing fills, so it adds nothing.
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["total_chapters"] = static_cast<int>(chapters.size());
  result["inferred_triples"] = inferred;
  result["updated_triples"] = 0;
  return result;
}

}  // namespace vellumor::application
