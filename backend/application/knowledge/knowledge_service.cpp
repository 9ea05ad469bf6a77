#include "application/knowledge/knowledge_service.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "application/knowledge/knowledge_json.h"
#include "application/knowledge/triple_semantic_search.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/row_values.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"

namespace vellumor::application {
using domain::knowledge::ChapterSummary;
using domain::knowledge::KnowledgeTriple;
using domain::knowledge::StoryKnowledge;

namespace {

auto& knowledge_service_log() {
  static auto instance = logging::get_logger("application.knowledge_service");
  return instance;
}

// One lock per novel for the whole-knowledge replace. The map only grows by
// one small entry per novel touched, which a library of books bounds.
std::mutex& novel_lock(const std::string& novel_id) {
  static std::mutex registry_mu;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mu);
  auto& slot = locks[novel_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

StoryKnowledge KnowledgeService::get_knowledge(const std::string& novel_id) {
  if (auto stored = repository_.get_by_novel_id(novel_id)) return *stored;
  VLOG_INFO(knowledge_service_log(), "Knowledge not found for {}, returning empty knowledge", novel_id);
  return StoryKnowledge(novel_id);
}

StoryKnowledge KnowledgeService::update_knowledge(const std::string& novel_id, const nlohmann::json& data) {
  StoryKnowledge knowledge(novel_id);
  knowledge.version = data.value("version", nlohmann::json(1)).is_number_integer() ? data["version"].get<int>() : 1;
  const nlohmann::json premise = data.value("premise_lock", nlohmann::json(""));
  knowledge.premise_lock = premise.is_string() ? premise.get<std::string>() : "";
  for (const auto& chapter : data.value("chapters", nlohmann::json::array())) knowledge.chapters.push_back(chapter_from_json(chapter));
  for (const auto& fact : data.value("facts", nlohmann::json::array())) knowledge.facts.push_back(fact_from_json(fact));
  std::lock_guard guard(novel_lock(novel_id));
  try {
    repository_.save_all(novel_id, data);
  } catch (const std::exception& error) {
    VLOG_ERROR(knowledge_service_log(), "Failed to replace knowledge for novel {}: {}", novel_id, error.what());
    throw;
  }
  return knowledge;
}

ChapterSummary KnowledgeService::upsert_chapter_summary(const std::string& novel_id, ChapterSummary summary) {
  repository_.upsert_chapter_summary(novel_id, summary);
  return summary;
}

void KnowledgeService::patch_chapter_micro_beats(const std::string& novel_id, int chapter_number,
                                                 const nlohmann::json& micro_beats) {
  repository_.patch_chapter_micro_beats(novel_id, chapter_number, micro_beats);
  VLOG_INFO(knowledge_service_log(), "Patched {} micro beats of chapter {} for novel {}",
            micro_beats.is_array() ? micro_beats.size() : 0, chapter_number, novel_id);
}

KnowledgeTriple KnowledgeService::upsert_fact(const std::string& novel_id, const std::string& fact_id,
                                              const std::string& subject, const std::string& predicate,
                                              const std::string& object, const std::optional<int>& chapter_number,
                                              const std::string& note) {
  KnowledgeTriple fact;
  fact.id = fact_id;
  fact.subject = subject;
  fact.predicate = predicate;
  fact.object = object;
  fact.chapter_id = chapter_number;
  fact.note = note;
  repository_.upsert_fact(novel_id, fact);
  return fact;
}

int KnowledgeService::auto_index(const std::string& novel_id) {
  try {
    const StoryKnowledge knowledge = get_knowledge(novel_id);
    if (knowledge.facts.empty()) {
      VLOG_INFO(knowledge_service_log(), "No triples found in DB for {}", novel_id);
      return 0;
    }
    std::vector<nlohmann::json> records;
    for (auto fact = knowledge.facts.rbegin(); fact != knowledge.facts.rend(); ++fact) {  // newest first
      const std::string subject_type = fact->entity_type.value_or("character");
      records.push_back({{"id", fact->id},
                         {"subject", fact->subject_entity_id.value_or(fact->subject)},
                         {"predicate", fact->predicate},
                         {"object", fact->object_entity_id.value_or(fact->object)},
                         {"subject_type", subject_type},
                         {"object_type", fact->attributes.value("object_type", nlohmann::json(subject_type))},
                         {"description", fact->description.value_or("")},
                         {"chapter_number", fact->first_appearance ? nlohmann::json(*fact->first_appearance) : nlohmann::json(nullptr)},
                         {"confidence", fact->confidence.value_or(1.0)}});
    }
    return semantic_->index_triples_batch(novel_id, records);
  } catch (const std::exception& error) {
    VLOG_ERROR(knowledge_service_log(), "Auto-index triples failed for {}: {}", novel_id, error.what());
    return 0;
  }
}

void KnowledgeService::semantic_pass(const std::string& novel_id, const std::string& query, int k, nlohmann::json& hits,
                                     const std::function<const StoryKnowledge&()>& knowledge) {
  if (semantic_ == nullptr) return;
  try {
    auto results = semantic_->sync_search(novel_id, query, k, kSemanticMinScore);
    if (results.empty()) {
      // Re-index only an index that lacks triples; a complete index that
      // simply has nothing near the query is left alone.
      const auto indexed = semantic_->indexed_count(novel_id);
      if (!indexed || *indexed < knowledge().facts.size()) {
        VLOG_INFO(knowledge_service_log(), "Vector index empty for {}, attempting auto-index...", novel_id);
        auto_index(novel_id);
        results = semantic_->sync_search(novel_id, query, k, kSemanticMinScore);
      }
    }
    std::set<std::string> current;
    if (!results.empty()) {
      for (const auto& fact : knowledge().facts) current.insert(fact.id);
    }
    std::set<std::string> taken;
    for (const auto& result : results) {
      const nlohmann::json& payload = result.payload;
      const std::string triple_id = persistence::text_or_empty(payload, "triple_id");
      if (!triple_id.empty() && current.count(triple_id) == 0) {
        // The fact was deleted since it was indexed: never answer it, and
        // drop its vector.
        forget_stale_vector(novel_id, triple_id);
        continue;
      }
      if (!triple_id.empty() && !taken.insert(triple_id).second) continue;
      const std::string subject = persistence::text_or_empty(payload, "subject");
      const std::string predicate = persistence::text_or_empty(payload, "predicate");
      const std::string object = persistence::text_or_empty(payload, "object");
      const std::string description = persistence::text_or_empty(payload, "description");
      std::string display = subject + predicate + object + description;
      hits.push_back({{"id", triple_id},
                      {"text", display},
                      {"meta",
                       {{"subject", subject},
                        {"predicate", predicate},
                        {"object", object},
                        {"description", description},
                        {"chapter_id", payload.value("chapter_number", nlohmann::json(nullptr))},
                        {"score", text::round_half_even(result.score, 4)},
                        {"match_type", "semantic"}}}});
      if (static_cast<int>(hits.size()) >= k) return;
    }
  } catch (const std::exception& error) {
    VLOG_WARN(knowledge_service_log(), "Vector search failed, fallback to text: {}", error.what());
  }
}

void KnowledgeService::forget_stale_vector(const std::string& novel_id, const std::string& triple_id) {
  try {
    semantic_->delete_triple(novel_id, triple_id);
  } catch (const std::exception& error) {
    VLOG_WARN(knowledge_service_log(), "Failed to remove the vector of deleted triple {}: {}", triple_id, error.what());
  }
}

nlohmann::json KnowledgeService::search_knowledge(const std::string& novel_id, const std::string& query, int k) {
  // Both passes read the knowledge; it is loaded once, when first needed.
  std::optional<StoryKnowledge> loaded;
  const std::function<const StoryKnowledge&()> knowledge = [&]() -> const StoryKnowledge& {
    if (!loaded) loaded = get_knowledge(novel_id);
    return *loaded;
  };
  nlohmann::json hits = nlohmann::json::array();
  semantic_pass(novel_id, query, k, hits, knowledge);
  if (static_cast<int>(hits.size()) < k) {
    try {
      std::set<std::string> taken;
      for (const auto& hit : hits) taken.insert(hit["id"].get<std::string>());
      const std::string needle = text::to_lower(query);
      std::vector<std::pair<double, nlohmann::json>> scored;
      for (const auto& fact : knowledge().facts) {
        if (taken.count(fact.id) != 0) continue;
        const std::string description = fact.description.value_or("");
        double score = 0.0;
        if (contains(text::to_lower(fact.subject), needle)) score += 1.0;
        if (contains(text::to_lower(fact.predicate), needle)) score += 0.5;
        if (contains(text::to_lower(fact.object), needle)) score += 1.0;
        if (contains(text::to_lower(description), needle)) score += 0.3;
        if (score <= 0.0) continue;
        scored.emplace_back(score, nlohmann::json{{"id", fact.id},
                                        {"text", fact.subject + fact.predicate + fact.object},
                                        {"meta",
                                         {{"subject", fact.subject},
                                          {"predicate", fact.predicate},
                                          {"object", fact.object},
                                          {"description", description},
                                          {"chapter_id", fact.chapter_id ? nlohmann::json(*fact.chapter_id) : nlohmann::json(nullptr)},
                                          {"entity_type", fact.entity_type ? nlohmann::json(*fact.entity_type) : nlohmann::json(nullptr)},
                                          {"importance", fact.importance ? nlohmann::json(*fact.importance) : nlohmann::json(nullptr)},
                                          {"score", score},
                                          {"match_type", "text"}}}});
      }
      std::stable_sort(scored.begin(), scored.end(),
                       [](const auto& left, const auto& right) { return left.first > right.first; });
      for (auto& entry : scored) {
        if (static_cast<int>(hits.size()) >= k) break;
        hits.push_back(std::move(entry.second));
      }
    } catch (const std::exception& error) {
      VLOG_WARN(knowledge_service_log(), "Knowledge text search failed: {}", error.what());
    }
  }
  if (static_cast<int>(hits.size()) > k) hits.erase(hits.begin() + k, hits.end());
  return {{"hits", std::move(hits)}};
}

void KnowledgeMicroBeatStore::patch_chapter_micro_beats(const std::string& novel_id, int chapter_number,
                                                        const std::string& micro_beats_json) {
  persistence::SqliteKnowledgeRepository repository(db_ ? *db_ : persistence::get_database());
  KnowledgeService(repository).patch_chapter_micro_beats(novel_id, chapter_number, nlohmann::json::parse(micro_beats_json));
}

void install_knowledge_micro_beat_store() {
  update_manuscript_hooks(
      [](ManuscriptHooks& hooks) { hooks.micro_beat_store = std::make_shared<KnowledgeMicroBeatStore>(); });
}

}  // namespace vellumor::application
