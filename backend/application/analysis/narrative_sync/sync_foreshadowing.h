#pragma once

#include <optional>
#include <string>
#include <vector>

#include "application/analysis/narrative_sync/sync_values.h"
#include "domain/foreshadowing/foreshadowing_repository.h"

namespace vellumor::persistence {
class SqliteTripleRepository;
}

// The bundle's relation triples and its foreshadowing: hooks planted within
// the per-chapter and pending budgets, and consumed texts resolving pending
// hooks or subtext questions.
namespace vellumor::application::narrative {

inline constexpr int kMaxNewForeshadowsPerChapter = 2;
inline constexpr int kMaxPendingForeshadows = 15;
inline constexpr int kForeshadowTtlChapters = 30;

// The entry of `candidates` (texts) that `consumed` names: an equal one
// first, else the first that contains it, is contained in it, or shares at
// least half of the smaller side's distinct characters; compared lower-cased
// and trimmed. nullopt for an empty text or list.
std::optional<std::size_t> fuzzy_match_foreshadow(const std::string& consumed,
                                                  const std::vector<std::string>& candidates);

// Resolve offset of a hint: truncated, clamped to 2..30; not a number: 5.
int foreshadow_resolve_offset(const Json& value);

// Stores each complete triple as its own row; per-row failures are logged.
// Returns how many were stored.
int persist_bundle_triples(const std::string& novel_id, int chapter_number, const Json& bundle,
                           persistence::SqliteTripleRepository& triples);

// Plants, downgrades and consumes through one guarded change of the novel's
// registry (saved once, keeping any concurrent ledger edit). Throws only
// what loading or saving the registry throws.
void persist_bundle_foreshadows(const std::string& novel_id, int chapter_number, const Json& bundle,
                                domain::ForeshadowingRepository& foreshadowing);

}  // namespace vellumor::application::narrative
