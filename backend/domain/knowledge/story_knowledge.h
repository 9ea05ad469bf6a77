#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A novel's story knowledge: the premise lock, one summary per chapter and the
// facts (subject, predicate, object with their context). The facts are the
// same stored rows as the knowledge-graph triples, seen as texts. No I/O here.
namespace vellumor::domain::knowledge {

// Source types that a replace of the whole knowledge never deletes.
inline constexpr const char* kSourceChapterInferred = "chapter_inferred";
inline constexpr const char* kSourceBibleGenerated = "bible_generated";
inline constexpr const char* kSourceAiGenerated = "ai_generated";

// One chapter's summary; `chapter_id` is the chapter number.
struct ChapterSummary {
  int chapter_id = 0;
  std::string summary;
  std::string key_events;
  std::string open_threads;
  std::string consistency_note;
  std::vector<std::string> beat_sections;
  nlohmann::json micro_beats = nlohmann::json::array();  // list of maps
  std::string sync_status = "draft";                     // "draft", "synced", "auto"

  std::string debug_text() const;
};

// One fact. `attributes` maps a key to any value (stored as text);
// `provenance` is filled by reads only and never written through the aggregate.
struct KnowledgeTriple {
  std::string id;
  std::string subject;
  std::string predicate;
  std::string object;
  std::optional<int> chapter_id;
  std::string note;
  std::optional<std::string> entity_type;
  std::optional<std::string> importance;
  std::optional<std::string> location_type;
  std::optional<std::string> description;
  std::optional<int> first_appearance;
  std::vector<int> related_chapters;
  std::vector<std::string> tags;
  nlohmann::json attributes = nlohmann::json::object();
  std::optional<double> confidence;
  std::optional<std::string> source_type;
  std::optional<std::string> subject_entity_id;
  std::optional<std::string> object_entity_id;
  nlohmann::json provenance = nlohmann::json::array();
  bool is_starred = false;

  std::string debug_text() const;
};

// One piece of inference evidence of a triple.
struct TripleProvenanceRecord {
  std::string rule_id;
  std::optional<std::string> story_node_id;
  std::optional<std::string> chapter_element_id;
  std::string role = "primary";

  // The `triple_provenance` row form: id, triple_id, novel_id, story_node_id,
  // chapter_element_id, rule_id, role (absent ids as null).
  nlohmann::json to_row_dict(const std::string& novel_id, const std::string& triple_id,
                             const std::string& row_id) const;
};

// The aggregate; its identity is the novel id. `version` stays 1 in storage.
class StoryKnowledge {
 public:
  explicit StoryKnowledge(std::string novel_id) : novel_id(std::move(novel_id)) {}

  // Replaces the first summary of the same chapter in place, else appends.
  void add_or_update_chapter(ChapterSummary chapter);
  // Removes every summary of the chapter.
  void remove_chapter(int chapter_id);
  const ChapterSummary* get_chapter(int chapter_id) const;

  // Replaces the first fact of the same id in place, else appends.
  void add_or_update_fact(KnowledgeTriple fact);
  void remove_fact(const std::string& fact_id);
  const KnowledgeTriple* get_fact(const std::string& fact_id) const;

  std::string debug_text() const;

  std::string novel_id;
  int version = 1;
  std::string premise_lock;
  std::vector<ChapterSummary> chapters;
  std::vector<KnowledgeTriple> facts;
};

// Whether a replace of the whole knowledge keeps a stored fact of this source
// even when the new content lacks it.
bool survives_replace(const std::optional<std::string>& source_type);

}  // namespace vellumor::domain::knowledge
