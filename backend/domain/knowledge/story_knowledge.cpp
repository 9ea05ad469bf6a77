/*
 * Keeps a novel's chapter summaries and facts in plain vectors and renders the records as debug
 * text or row data. Updates, removals and lookups scan by chapter number or fact id, with no index
 * to keep in step. The vectors are public, so duplicates can enter directly; updates and lookups
 * then act on the first match, while removals take out all.
 */
#include "domain/knowledge/story_knowledge.h"

#include <algorithm>

namespace vellumor::domain::knowledge {

namespace {

// Both branches are wrapped as JSON because the conditional needs one common type.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string ChapterSummary::debug_text() const {
  return "ChapterSummary(chapter=" + std::to_string(chapter_id) + ", status=" + sync_status + ")";
}

std::string KnowledgeTriple::debug_text() const {
  std::string text = "KnowledgeTriple(" + id;
  if (entity_type) text += " [" + *entity_type + "]";
  return text + ": " + subject + " -> " + predicate + " -> " + object + ")";
}

nlohmann::json TripleProvenanceRecord::to_row_dict(const std::string& novel_id,
                                                   const std::string& triple_id,
                                                   const std::string& row_id) const {
  return {{"id", row_id},
          {"triple_id", triple_id},
          {"novel_id", novel_id},
          {"story_node_id", optional_text(story_node_id)},
          {"chapter_element_id", optional_text(chapter_element_id)},
          {"rule_id", rule_id},
          {"role", role}};
}

void StoryKnowledge::add_or_update_chapter(ChapterSummary chapter) {
  for (auto& existing : chapters) {
    if (existing.chapter_id == chapter.chapter_id) {
      existing = std::move(chapter);
      // Must return here: the moved-from chapter keeps its number, so going on could overwrite a
      // later duplicate or append an emptied copy.
      return;
    }
  }
  chapters.push_back(std::move(chapter));
}

void StoryKnowledge::remove_chapter(int chapter_id) {
  std::erase_if(chapters,
                [&](const ChapterSummary& chapter) { return chapter.chapter_id == chapter_id; });
}

// The pointer refers into the vector, so adding or removing chapters may invalidate it; null means
// no such chapter.
const ChapterSummary* StoryKnowledge::get_chapter(int chapter_id) const {
  auto found = std::find_if(chapters.begin(), chapters.end(), [&](const ChapterSummary& chapter) {
    return chapter.chapter_id == chapter_id;
  });
  return found == chapters.end() ? nullptr : &*found;
}

// Ids are compared as they are, so a second fact with an empty id replaces the first.
void StoryKnowledge::add_or_update_fact(KnowledgeTriple fact) {
  for (auto& existing : facts) {
    if (existing.id == fact.id) {
      existing = std::move(fact);
      return;
    }
  }
  facts.push_back(std::move(fact));
}

void StoryKnowledge::remove_fact(const std::string& fact_id) {
  std::erase_if(facts, [&](const KnowledgeTriple& fact) { return fact.id == fact_id; });
}

const KnowledgeTriple* StoryKnowledge::get_fact(const std::string& fact_id) const {
  auto found = std::find_if(facts.begin(), facts.end(),
                            [&](const KnowledgeTriple& fact) { return fact.id == fact_id; });
  return found == facts.end() ? nullptr : &*found;
}

std::string StoryKnowledge::debug_text() const {
  return "StoryKnowledge(novel=" + novel_id + ", chapters=" + std::to_string(chapters.size()) +
         ", facts=" + std::to_string(facts.size()) + ")";
}

// A fact without a source, or with one outside the three constants, does not survive.
bool survives_replace(const std::optional<std::string>& source_type) {
  if (!source_type) return false;
  return *source_type == kSourceChapterInferred || *source_type == kSourceBibleGenerated ||
         *source_type == kSourceAiGenerated;
}

}  // namespace vellumor::domain::knowledge
