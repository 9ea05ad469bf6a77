#pragma once

#include <optional>
#include <string>

#include "application/analysis/narrative_sync/sync_values.h"
#include "domain/causality/causal_edge.h"
#include "domain/causality/narrative_debt.h"
#include "domain/memory/narrative_events.h"
#include "domain/tension/plot_arc_repository.h"
#include "domain/tension/plot_point.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

// The whole-chapter steps of the sync: the chapter's tension, a plot point
// when tension moved enough, the first snapshot, dialogues and timeline notes;
// and the narrative debts opened, settled and marked overdue.
namespace vellumor::application::narrative {

struct PlotPointDecision {
  domain::PlotPointType type;
  std::string description;
};

// The plot-point rule for a score after the previous chapter's; nullopt when
// the move makes no point.
std::optional<PlotPointDecision> plot_point_for(double previous, double score);

// Writes the chapter's tension columns (with dimensions) or its score alone.
// True when written or skipped for an unevaluated composite; false after a
// locked or busy database (told by SQLite's result code) or any other
// non-database failure. Other database errors are thrown.
bool write_tension_ephemeral(persistence::DatabaseConnection& db, const std::string& novel_id,
                             int chapter_number, std::optional<double> tension_score,
                             const Json* dimensions);

// The previous chapter's tension_score column (read by number), or nullopt
// when missing, null or -1.
std::optional<double> previous_chapter_tension(persistence::DatabaseConnection& db,
                                               const std::string& novel_id, int chapter_number);

// Adds the rule's point to the novel's arc (created when missing) unless the
// chapter has one. Logs its own failure.
void auto_generate_plot_point(persistence::DatabaseConnection& db, domain::PlotArcRepository& arcs,
                              const std::string& novel_id, int chapter_number, double score);

// "第1章完成" once per novel. Logs its own failure.
void init_first_snapshot(persistence::DatabaseConnection& db, const std::string& novel_id,
                         int chapter_number);

// Returns how many dialogues were appended.
int persist_dialogues(const std::string& novel_id, int chapter_number, const Json& bundle,
                      domain::memory::NarrativeEventRepository& events);
// Returns how many timeline notes were stored.
int persist_timeline_notes(persistence::DatabaseConnection& db, const std::string& novel_id,
                           int chapter_number, const Json& bundle);

// Opens causal-chain and character-arc debts, settles foreshadowing debts
// paid by consumed texts and causal debts of edges closed in this chapter,
// marks overdue debts. Returns the number of new debts.
int update_narrative_debts(const std::string& novel_id, int chapter_number, const Json& bundle,
                           domain::NarrativeDebtRepository& debts,
                           domain::CausalEdgeRepository* edges);

}  // namespace vellumor::application::narrative
