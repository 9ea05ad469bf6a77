/*
 * Spreads a chapter's visited places over its beats, then keeps a micro scene (place, characters,
 * props) that starts before the first beat and grows after each one. Its active characters can
 * serve as the allowed names when a draft is checked, either as a whole by the gate or while it
 * streams by the guard. The failure kind from the gate is the string that selects the rewrite
 * patch, so the two must keep the same spellings. The functions keep no state between calls; the
 * scene context belongs to the caller.
 */
#include "application/chapter_craft/services/spatial_coherence.h"

#include <algorithm>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::application::chapter_craft {
namespace {

constexpr std::size_t kAnchorPrefixLength = 12;

bool mentions(std::string_view text, std::string_view word) {
  // This is a substring test, so a short name also matches inside a longer word: 林 is found in 森林.
  return text::find_text(text, word) != std::string_view::npos;
}

void add_location_props(std::set<std::string>& props, const domain::ActionTransitionGraph* graph,
                        std::string_view location_id) {
  // A null graph, an empty id or a place the graph does not know adds no props and is not an
  // error.
  if (graph == nullptr || location_id.empty()) return;
  if (const auto node = graph->node(location_id))
    props.insert(node->initial_props.begin(), node->initial_props.end());
}

}  // namespace

void assign_visit_locations_to_beats(std::vector<Beat>& beats,
                                     const std::vector<std::string>& visit_sequence) {
  if (beats.empty()) return;
  std::vector<std::string> visits;
  for (const auto& entry : visit_sequence) {
    std::string location = text::strip(entry);
    if (!location.empty()) visits.push_back(std::move(location));
  }
  // With blank entries only, the beats keep the location ids they already had.
  if (visits.empty()) return;
  const std::size_t beat_count = beats.size();
  const std::size_t visit_count = visits.size();
  for (std::size_t index = 0; index < beat_count; ++index) {
    if (visit_count == 1) {
      beats[index].location_id = visits.front();
      continue;
    }
    // The beats are stretched evenly over the visits, with the first and last beat on the first
    // and last visit. With 5 beats and 3 visits the positions are 0, 0.5, 1, 1.5 and 2, which
    // round to entries 0, 0, 1, 2 and 2. The max keeps a single beat from dividing by zero; it
    // gets the first visit.
    const double position = static_cast<double>(index) * static_cast<double>(visit_count - 1) /
                            static_cast<double>(std::max<std::size_t>(beat_count - 1, 1));
    const auto chosen = static_cast<std::size_t>(text::round_half_even(position));
    beats[index].location_id = visits[std::min(chosen, visit_count - 1)];
  }
}

bool transition_anchor_satisfied(std::string_view text, const domain::TransitionEdge* edge) {
  if (edge == nullptr) return true;
  const std::string action = text::strip(edge->required_action);
  if (action.empty()) return true;
  // For an action longer than the prefix, a draft that keeps its opening but words the rest
  // differently still passes.
  return mentions(text, action) || mentions(text, text::head(action, kAnchorPrefixLength));
}

std::vector<std::string> find_illegal_character_mentions(std::string_view text,
                                                         const std::vector<std::string>& roster,
                                                         const std::set<std::string>& allowed) {
  std::vector<std::string> illegal;
  for (const auto& entry : roster) {
    std::string name = text::strip(entry);
    // Roster entries are trimmed before the lookup, but `allowed` is compared as given, so its
    // names must already be trimmed.
    if (name.empty() || allowed.count(name) > 0) continue;
    if (mentions(text, name)) illegal.push_back(std::move(name));
  }
  return illegal;
}

domain::MicroSceneContext initialize_micro_scene_context(const MicroSceneStart& start) {
  domain::MicroSceneContext context;
  context.location_id = start.first_location_id;
  std::string first = start.pov ? text::strip(*start.pov) : std::string();
  // The first roster name stands in only when the point of view is absent or empty. One made of
  // blanks counts as given, trims to nothing and leaves the scene without an active character.
  if ((!start.pov || start.pov->empty()) && !start.roster.empty())
    first = text::strip(start.roster.front());
  if (!first.empty()) context.active_characters.insert(first);
  add_location_props(context.active_props, start.graph, start.first_location_id);
  return context;
}

void refresh_micro_scene_context_after_beat(domain::MicroSceneContext& context,
                                            std::string_view beat_location_id,
                                            std::string_view beat_text,
                                            const domain::ActionTransitionGraph* graph,
                                            const std::vector<std::string>& roster,
                                            const CharacterExtractor& character_extractor) {
  if (!beat_location_id.empty()) context.location_id = std::string(beat_location_id);
  if (character_extractor) {
    std::set<std::string> names_on_roster;
    for (const auto& entry : roster) names_on_roster.insert(text::strip(entry));
    // The extractor's names are compared untrimmed with the trimmed roster, so a name with stray
    // blanks is ignored.
    for (const auto& name : character_extractor(beat_text)) {
      if (names_on_roster.count(name) > 0) context.active_characters.insert(name);
    }
  }
  // Uses the beat's own location, not the context's, so a beat without one adds no props even
  // though the scene still has a current place.
  add_location_props(context.active_props, graph, beat_location_id);
}

TopologyCommitResult DraftTopologyCommitGate::evaluate(
    std::string_view draft, bool transitioning, const domain::TransitionEdge* edge,
    const std::vector<std::string>& roster, const std::set<std::string>& active_characters) const {
  // A beat that changes place is checked for its anchor alone, and one that stays is checked for
  // characters alone. New characters may therefore appear during a transition, and a transition
  // without an edge passes.
  if (transitioning) {
    if (edge != nullptr && !transition_anchor_satisfied(draft, edge)) {
      return {false, "missing_transition", "required_action anchor not found in beat draft", {}};
    }
    return {true, "", "", {}};
  }
  auto illegal = find_illegal_character_mentions(draft, roster, active_characters);
  if (!illegal.empty()) {
    return {false, "illegal_characters", "character appears without being active in micro-context",
            std::move(illegal)};
  }
  return {true, "", "", {}};
}

std::string EscalatingBeatRetryDirector::build_patch(
    int retry_number, std::string_view failure_kind, const domain::TransitionEdge* edge,
    std::string_view prev_loc, std::string_view curr_loc,
    const std::vector<std::string>& illegal_characters) const {
  if (failure_kind == "missing_transition" && edge != nullptr) {
    if (retry_number <= 1) {
      return "\n【状态流转失败】上一版遗漏必须的物理动作。请重写本段：必须描写从「" +
             std::string(prev_loc) + "」进入「" + std::string(curr_loc) +
             "」的可观察过渡；动作锚点：" + edge->required_action + "\n";
    }
    // From the second retry on, the action becomes a fixed opening sentence, so it needs a closing
    // mark: 推开门 becomes 推开门。 while 推开门！ stays as it is.
    std::string anchor = text::strip(edge->required_action);
    const bool closed = text::ends_with(anchor, "。") || text::ends_with(anchor, "！") ||
                        text::ends_with(anchor, "？") || text::ends_with(anchor, "……");
    if (!closed) anchor += "。";
    return "\n【强制锚定】本段正文必须以如下句子开头（一字不改）：「" + anchor +
           "」随后再展开后续情节与对白。\n";
  }
  if (failure_kind == "illegal_characters" && !illegal_characters.empty()) {
    return "\n【实体约束失败】下列角色不应在本段无铺垫直接出场：" +
           text::join(illegal_characters, "、") + "。请重写：删除或改为合理的入场动作描写。\n";
  }
  // Also reached when the failure kind is known but its detail is missing, such as a missing
  // transition without an edge.
  return "\n【拓扑重写】修正空间与实体约束后重新输出本节拍。\n";
}

std::optional<std::string> StreamingSceneLeakGuard::check(std::string_view streamed_so_far) const {
  // Matches the gate, which does not check characters in a transitioning beat either.
  if (transitioning_) return std::nullopt;
  const auto illegal = find_illegal_character_mentions(streamed_so_far, roster_, allowed_);
  if (illegal.empty()) return std::nullopt;
  // The name reported is the first in roster order, which need not be the first to appear in the
  // text.
  return "illegal_character:" + illegal.front();
}

}  // namespace vellumor::application::chapter_craft
