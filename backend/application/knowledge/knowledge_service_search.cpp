// The knowledge search: exact subject hits, then meaning, then wording.

#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "application/indexing/triple_index_sync.h"
#include "application/knowledge/knowledge_service.h"
#include "application/knowledge/triple_semantic_search.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/fact_search_rows.h"
#include "infrastructure/persistence/repositories/row_values.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"

namespace vellumor::application {

namespace {

using persistence::FactSearchRow;

// Looked up once, on the first call, and kept for the life of the process; the language makes that
// first initialisation safe across threads.
auto& knowledge_search_log() {
  static auto instance = logging::get_logger("application.knowledge_service");
  return instance;
}

// An empty needle is found in every string, so an empty query would score the full 2.8 in
// text_score.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// An absent value becomes null instead of dropping its key, so the meta of every text hit has the
// same keys.
nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json optional_json(const std::optional<int>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The text pass's score: the query in the subject +1.0, predicate +0.5,
// object +1.0, description +0.3.
double text_score(const FactSearchRow& fact, const std::string& needle) {
  // The needle must arrive lower-cased, since only the fact's side is lowered here. Matches add
  // up: "li" found in the subject "Li Wei" and the object "Li Hua", and nowhere else, scores 2.0.
  double score = 0.0;
  if (contains(text::to_lower(fact.subject), needle)) score += 1.0;
  if (contains(text::to_lower(fact.predicate), needle)) score += 0.5;
  if (contains(text::to_lower(fact.object), needle)) score += 1.0;
  if (contains(text::to_lower(fact.description), needle)) score += 0.3;
  return score;
}

// Unlike a semantic hit, the text leaves out the description, and chapter_id is chapter_number
// with no look at first_appearance.
nlohmann::json text_hit(const FactSearchRow& fact, double score) {
  return {{"id", fact.id},
          {"text", fact.subject + fact.predicate + fact.object},
          {"meta",
           {{"subject", fact.subject},
            {"predicate", fact.predicate},
            {"object", fact.object},
            {"description", fact.description},
            {"chapter_id", optional_json(fact.chapter_number)},
            {"entity_type", optional_json(fact.entity_type)},
            {"importance", optional_json(fact.importance)},
            {"score", score},
            {"match_type", "text"}}}};
}

std::set<std::string> hit_ids(const nlohmann::json& hits) {
  std::set<std::string> ids;
  for (const auto& hit : hits) ids.insert(hit["id"].get<std::string>());
  return ids;
}

}  // namespace

// Appends to the hits already found and expects fewer than k of them, because the limit is tested
// only after a hit is added. An exception ends this pass alone: hits added before it stay, and the
// text pass fills the rest.
void KnowledgeService::semantic_pass(const std::string& novel_id, const std::string& query, int k,
                                     nlohmann::json& hits) {
  if (semantic_ == nullptr) return;
  try {
    // The index is kept in the background; a novel this process has not
    // compared with its index yet is compared now, after this answer.
    if (auto sync = triple_index_sync()) sync->ensure_reconciled(novel_id);
    // Asks for k results even when some places are taken, as results may repeat a subject hit or
    // be stale. With k = 6 and 2 subject hits, the loop below stops after 4 new ones.
    const auto results = semantic_->sync_search(novel_id, query, k, kSemanticMinScore);
    if (results.empty()) return;
    // Each hit is answered with its fact as stored now: an edited fact with
    // its new words, a deleted one not at all (its vector goes shortly).
    std::vector<std::string> ids;
    // One entry per result, blank ids included, so that ids[i] belongs to results[i] in the loop
    // below.
    for (const auto& result : results)
      ids.push_back(persistence::text_or_empty(result.payload, "triple_id"));
    // Keyed by id because the loop follows the ranking of the results, whatever order the rows
    // come in. The key is copied before the fact is moved, as a pair builds its first member
    // first.
    std::unordered_map<std::string, FactSearchRow> current;
    for (auto& fact : persistence::list_facts_for_index(repository_.db(), novel_id, ids)) {
      current.emplace(fact.id, std::move(fact));
    }
    // Starts with the ids of the subject hits, so a fact found by both passes is listed once, in
    // its earlier place.
    std::set<std::string> taken = hit_ids(hits);
    std::vector<std::string> stale;
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto found = current.find(ids[i]);
      // The index still knows this id but the store has no such fact. A blank id cannot be
      // reported, so it is only skipped.
      if (found == current.end()) {
        if (!ids[i].empty()) stale.push_back(ids[i]);
        continue;
      }
      // The insert both tests and records the id, which also drops a second result for the same
      // fact.
      if (!taken.insert(ids[i]).second) continue;
      const FactSearchRow& fact = found->second;
      const auto chapter = fact.first_appearance ? fact.first_appearance : fact.chapter_number;
      hits.push_back({{"id", fact.id},
                      {"text", fact.subject + fact.predicate + fact.object + fact.description},
                      {"meta",
                       {{"subject", fact.subject},
                        {"predicate", fact.predicate},
                        {"object", fact.object},
                        {"description", fact.description},
                        {"chapter_id", optional_json(chapter)},
                        {"score", text::round_half_even(results[i].score, 4)},
                        {"match_type", "semantic"}}}});
      // Results after this point are not looked at, so a stale id among them waits for a later
      // search.
      if (static_cast<int>(hits.size()) >= k) break;
    }
    if (!stale.empty()) report_facts_changed(novel_id, stale);
  } catch (const std::exception& error) {
    VLOG_WARN(knowledge_search_log(), "Vector search failed, fallback to text: {}", error.what());
  }
}

// The three passes share one list, in falling order of precision, and a later pass runs only while
// there is room. A failing pass is logged and the search goes on with what it has.
nlohmann::json KnowledgeService::search_knowledge(const std::string& novel_id,
                                                  const std::string& query, int k) {
  nlohmann::json hits = nlohmann::json::array();
  const std::string needle = text::to_lower(query);
  // A query that names a fact's subject wants that fact before anything
  // merely similar (an index lookup: the subject as typed or lower-cased).
  const std::string subject = text::strip(query);
  if (!subject.empty()) {
    try {
      // The lower-cased form is added only when it differs: "Alice" gives two forms, "alice" one.
      std::vector<std::string> forms{subject};
      if (text::to_lower(subject) != subject) forms.push_back(text::to_lower(subject));
      for (const auto& fact :
           persistence::find_facts_by_subject(repository_.db(), novel_id, forms)) {
        if (static_cast<int>(hits.size()) >= k) break;
        // The score is only reported here; these hits keep the order of the lookup.
        hits.push_back(text_hit(fact, text_score(fact, needle)));
      }
    } catch (const std::exception& error) {
      VLOG_WARN(knowledge_search_log(), "Knowledge text search failed: {}", error.what());
    }
  }
  if (static_cast<int>(hits.size()) < k) semantic_pass(novel_id, query, k, hits);
  if (static_cast<int>(hits.size()) < k) {
    try {
      const std::set<std::string> taken = hit_ids(hits);
      const auto matching = persistence::find_facts_containing(repository_.db(), novel_id, query);
      // Holds pointers into matching, which must stay in place until the hits are built.
      std::vector<std::pair<double, const FactSearchRow*>> scored;
      for (const auto& fact : matching) {
        if (taken.count(fact.id) != 0) continue;
        const double score = text_score(fact, needle);
        // A row the store returned but in which text_score finds no match is left out.
        if (score > 0.0) scored.emplace_back(score, &fact);
      }
      // Stable, so facts with equal scores keep the order in which the store returned them.
      std::stable_sort(scored.begin(), scored.end(), [](const auto& left, const auto& right) {
        return left.first > right.first;
      });
      for (const auto& [score, fact] : scored) {
        if (static_cast<int>(hits.size()) >= k) break;
        hits.push_back(text_hit(*fact, score));
      }
    } catch (const std::exception& error) {
      VLOG_WARN(knowledge_search_log(), "Knowledge text search failed: {}", error.what());
    }
  }
  if (static_cast<int>(hits.size()) > k) hits.erase(hits.begin() + k, hits.end());
  return {{"hits", std::move(hits)}};
}

}  // namespace vellumor::application
