#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/chapter_craft/services/beat.h"
#include "domain/character_state/action_transition_graph.h"

// Keeps a chapter's beats consistent with its action transition graph: binds
// the visit order to the beats, checks a draft against the topology by plain
// word matching against the roster (no second model call), builds
// escalating rewrite patches, and can stop a stream when a character who is
// not on stage shows up. Pure functions and small values; safe on any thread.
namespace vellumor::application::chapter_craft {

// Sets each beat's location_id from the non-blank entries of `visit_sequence`:
// beat i of n gets entry min(round(i × (m − 1) / max(n − 1, 1)), m − 1), halves
// to even. Nothing without beats or entries.
void assign_visit_locations_to_beats(std::vector<Beat>& beats,
                                     const std::vector<std::string>& visit_sequence);

// True without an edge or with a blank required action; else when the text
// holds the trimmed action, or its first 12 characters.
bool transition_anchor_satisfied(std::string_view text, const domain::TransitionEdge* edge);

// Roster names (trimmed, non-empty, not allowed) that occur in the text, in
// roster order.
std::vector<std::string> find_illegal_character_mentions(std::string_view text,
                                                         const std::vector<std::string>& roster,
                                                         const std::set<std::string>& allowed);

struct MicroSceneStart {
  const domain::ActionTransitionGraph* graph = nullptr;
  std::string first_location_id;
  std::vector<std::string> roster;
  std::optional<std::string> pov;
};

// The micro scene before the chapter's first beat.
domain::MicroSceneContext initialize_micro_scene_context(const MicroSceneStart& start);

using CharacterExtractor = std::function<std::vector<std::string>(std::string_view text)>;

// After a beat: its location (when given) becomes current; roster names the
// extractor finds join the active characters; the location's initial props
// join the active props. Nothing ever leaves the active sets.
void refresh_micro_scene_context_after_beat(domain::MicroSceneContext& context,
                                            std::string_view beat_location_id,
                                            std::string_view beat_text,
                                            const domain::ActionTransitionGraph* graph,
                                            const std::vector<std::string>& roster,
                                            const CharacterExtractor& character_extractor);

struct TopologyCommitResult {
  bool ok = false;
  std::string failure_kind;  // "missing_transition" or "illegal_characters"
  std::string detail;
  std::vector<std::string> illegal_characters;
};

// Whether a draft may be committed with its micro-scene snapshot.
class DraftTopologyCommitGate {
 public:
  TopologyCommitResult evaluate(std::string_view draft, bool transitioning,
                                const domain::TransitionEdge* edge,
                                const std::vector<std::string>& roster,
                                const std::set<std::string>& active_characters) const;
};

// The text appended to a beat prompt for a retry, stricter on the second.
class EscalatingBeatRetryDirector {
 public:
  std::string build_patch(int retry_number, std::string_view failure_kind,
                          const domain::TransitionEdge* edge, std::string_view prev_loc,
                          std::string_view curr_loc,
                          const std::vector<std::string>& illegal_characters = {}) const;
};

// Stops a streamed beat at the first roster name that is not allowed.
class StreamingSceneLeakGuard {
 public:
  StreamingSceneLeakGuard(std::vector<std::string> roster, std::set<std::string> allowed_characters,
                          bool transitioning)
      : roster_(std::move(roster)),
        allowed_(std::move(allowed_characters)),
        transitioning_(transitioning) {}
  // nullopt, or "illegal_character:" followed by the first offending name.
  std::optional<std::string> check(std::string_view streamed_so_far) const;

 private:
  std::vector<std::string> roster_;
  std::set<std::string> allowed_;
  bool transitioning_;
};

}  // namespace vellumor::application::chapter_craft
