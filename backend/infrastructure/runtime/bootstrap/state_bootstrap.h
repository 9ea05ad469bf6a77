#pragma once

#include <memory>
#include <optional>
#include <string>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::runtime {

class SharedStateRepository;

// Fills the shared state from the database: for every stored novel its
// runtime record and the side keys of chapters, foreshadows, storylines, plot
// arc, bible, snapshots and chronicles, so status and workbench reads answer
// from memory from the first request on. A book's triples are read from their
// store where they are shown, so no side key holds them. Reads only the
// database and writes only the shared state.
//
// Each loader catches its own failure (logged), leaves its key untouched and
// answers an empty list or nullopt. Layouts written:
//   record     NovelState from the row + loose `macro_structure_ready` (and
//              `writing_substep` / `writing_substep_label` for a review stage
//              with a ready structure)
//   chapters   [{id, number, title, status, word_count}] by number
//   storylines [{id, storyline_type, status, estimated_chapter_start,
//               estimated_chapter_end, name, description, milestones:[{order,
//               title, description, target_chapter_start, target_chapter_end,
//               prerequisites, triggers}], current_milestone_index,
//               last_active_chapter, progress_summary, role ("main" when
//               unset), parent_id, chapter_weight (1.0 when unset)}]
//   plot_arc   {id, novel_id, slug, display_name, key_points:[{chapter_number,
//               point_type, description, tension}]}
//   bible      {novel_id, title, logline, theme, genre, characters:[{name, role,
//               description}], timeline_notes:[{id, time_point, event,
//               description}]}
//   snapshots  [{id, chapter_number, title, story_events, name, trigger_type,
//               branch_name, created_at, description, chapter_pointers}]
//
// Thread safety: a new instance per use; instances share nothing but the
// repository and the database handle, both safe from any thread.
class StateBootstrap {
 public:
  // Null arguments: the process-wide repository and database handle.
  explicit StateBootstrap(std::shared_ptr<SharedStateRepository> repository = nullptr,
                          persistence::DatabaseConnection* database = nullptr);

  // Loads every novel; answers {novels_loaded, chapters_loaded,
  // foreshadows_loaded, errors, elapsed_ms}. Never throws.
  Json load_all();
  // The record, chapters, foreshadows, storylines and plot arc of one novel;
  // false when the novel does not exist or a step fails.
  bool load_novel(const std::string& novel_id);

  // Novel rows as maps with `needs_review` added.
  Json _load_all_novels();
  std::optional<Json> _get_novel_by_id(const std::string& novel_id);
  void _load_novel_state(const Json& row);
  bool _macro_structure_ready(const std::string& novel_id);
  Json _load_chapters(const std::string& novel_id);
  // The summary of the chapter now stored under `number` in place of the
  // one held for it (by number, or by id when the chapter moved), kept in
  // number order; removed when no row has the number. Without a held list,
  // _load_chapters. False when a step fails (logged as _load_chapters logs).
  bool _load_chapter(const std::string& novel_id, long long number);
  Json _load_foreshadows(const std::string& novel_id);
  Json _load_storylines(const std::string& novel_id);
  std::optional<Json> _load_plot_arc(const std::string& novel_id);
  std::optional<Json> _load_bible(const std::string& novel_id);
  Json _load_snapshots(const std::string& novel_id);
  Json _load_chronicles(const std::string& novel_id);

 private:
  SharedStateRepository& repository();
  persistence::DatabaseConnection& database();

  std::shared_ptr<SharedStateRepository> repository_;
  persistence::DatabaseConnection* database_;
};

// `load_all` of a new bootstrap over the process-wide repository.
Json bootstrap_state();
// `load_novel` of a new bootstrap.
bool bootstrap_novel(const std::string& novel_id);
// Reloads the bible, then the storylines; failures are logged and swallowed.
void refresh_narrative_contract_in_shared_state(const std::string& novel_id);
// Reloads the plot arc after it was written, so readers of the shared
// dictionary see it at once; failures are logged and swallowed.
void refresh_plot_arc_in_shared_state(const std::string& novel_id);
// Reloads the novel's chapter summaries after a chapter was stored, so the
// status counts taken from them stay current: only the summary of
// `chapter_number` when it is given and the summaries are held, else all of
// them. A novel of which the shared state holds neither summaries nor a
// runtime record is left alone: its reads still fall back to the database.
// Null `database`: the process's handle.
void refresh_chapter_summaries(const std::string& novel_id,
                               std::optional<long long> chapter_number = std::nullopt,
                               persistence::DatabaseConnection* database = nullptr);

}  // namespace vellumor::runtime
