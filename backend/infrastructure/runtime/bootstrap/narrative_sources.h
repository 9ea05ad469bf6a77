#pragma once

#include <functional>
#include <optional>
#include <string>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::runtime {

// Where the state bootstrap reads the narrative side keys of a novel, each in
// the layout the shared state keeps (state_bootstrap.h). A source throws when
// its store fails. The defaults read the stores' tables directly; a subsystem
// whose store needs its own mapping installs its reader here.
struct NarrativeStateSources {
  using ListSource =
      std::function<Json(persistence::DatabaseConnection& db, const std::string& novel_id)>;
  using MapSource = std::function<std::optional<Json>(persistence::DatabaseConnection& db,
                                                      const std::string& novel_id)>;

  ListSource storylines;  // storyline maps with their milestones
  MapSource plot_arc;     // the novel's "default" arc with its key points
  MapSource bible;        // novel_id, title, logline, theme, genre, characters, timeline_notes
  ListSource triples;     // knowledge-graph triple maps, newest first
  ListSource snapshots;   // snapshot maps, oldest first
};

// The sources in use: the defaults, with what was installed laid over them.
NarrativeStateSources narrative_state_sources();
// Installs the non-empty sources of `sources`.
void install_narrative_state_sources(const NarrativeStateSources& sources);

}  // namespace vellumor::runtime
