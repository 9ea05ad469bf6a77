/*
 * Turns a chapter's token allocation into prompt text, and its plan into beats and per-beat
 * prompts. Both context builds run the same allocator; the structured one regroups the slots into
 * three layers and adds a slice of the bible that the allocator never sees. On the beat side, the
 * plan is projected into beats, which are shaped, given locations and then given cards, in that
 * order because shaping changes their number and size. The beat prompt then reads the finished
 * beat's card block, focus and word target. Wording comes from the prompt registry on each call,
 * mostly with fallbacks defined here.
 */
#include "application/chapter_craft/services/context/context_builder.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "application/chapter_craft/dag/plan/outline_planner.h"
#include "application/chapter_craft/services/beat_bridge.h"
#include "application/chapter_craft/services/beat_card_renderer.h"
#include "application/chapter_craft/services/beat_contracts.h"
#include "application/chapter_craft/services/beat_projection.h"
#include "application/chapter_craft/services/director_contract.h"
#include "application/chapter_craft/services/spatial_coherence.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::chapter_craft {

namespace {

using Json = nlohmann::ordered_json;

auto& context_builder_log() {
  static auto log = logging::get_logger("application.engine.context.builder");
  return log;
}

// Used when the registry field is not an array or is an empty one. Beats cycle through the entries
// by index, so the order here is the order in which the lines appear across a chapter.
constexpr const char* kDefaultSensoryRotation[] = {
    "本节拍至少一处环境锚点：光影或空间层次。", "本节拍至少一处环境锚点：温度、体感或材质。",
    "本节拍至少一处环境锚点：声音或节奏。", "本节拍至少一处环境锚点：气味或味觉细节。"};
constexpr char kDefaultObligation[] = "叙事义务：推进情节或深化人物。";
constexpr char kFirstBeatText[] =
    "这是本章第一个节拍——你的开头就是读者翻页后看到的第一段。必须与前章结尾自然衔接，不能像新故事一"
    "样重新开始。";
constexpr char kLastBeatText[] =
    "这是本章最后一个节拍！必须：\n"
    "1. 给出完整的章节收尾——故事告一段落，读者能感知到「这一章讲完了」\n"
    "2. 可以抛出下一章的悬念钩子，但不要强行总结全章\n"
    "3. 用有画面感的方式结束——最后一个画面留在读者脑海中\n"
    "4. 绝对不能留下悬而未决的对话或行动";

infrastructure::prompts::PromptRegistry& builder_registry(
    infrastructure::prompts::PromptRegistry* registry) {
  return registry != nullptr ? *registry : infrastructure::prompts::get_prompt_registry();
}

// A string is returned as it is, because dumping it would add quotes and escapes to the prompt;
// other values become their JSON text.
std::string builder_json_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The entry of `map` for `key`, else its "default" entry, else `fallback`.
std::string entry_or_default(const Json& map, const std::string& key, const std::string& fallback) {
  // A map that could not be read arrives here as a null value, so this check also covers failed
  // lookups. Below, an entry that exists but is null counts as absent and falls through to the
  // next choice.
  if (!map.is_object()) return fallback;
  if (const auto found = map.find(key); found != map.end() && !found->is_null())
    return builder_json_text(*found);
  if (const auto found = map.find("default"); found != map.end() && !found->is_null()) {
    return builder_json_text(*found);
  }
  return fallback;
}

// Collects the words that select world settings for the bible slice. Words that are blank after
// stripping are dropped, because an empty search text is found in every string and would select
// every setting. A missing map, or one without an array of keywords, gives an empty list.
std::vector<std::string> trigger_words_of(const std::optional<Json>& scene_director) {
  std::vector<std::string> words;
  if (!scene_director || !scene_director->is_object()) return words;
  const auto found = scene_director->find("trigger_keywords");
  if (found == scene_director->end() || !found->is_array()) return words;
  for (const auto& item : *found) {
    if (item.is_null()) continue;
    std::string word = text::strip(builder_json_text(item));
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

// A missing field and a null one both read as empty text, so callers need only one test for
// absence.
std::string field_text(const Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return "";
  return builder_json_text(*found);
}

// The visit order of a graph: its sequence, else the entry points in node
// order followed by the other non-blank locations.
std::vector<std::string> visit_order(const ActionTransitionGraphPayload& graph) {
  if (!graph.visit_sequence.empty()) return graph.visit_sequence;
  std::vector<std::string> order;
  for (const auto& node : graph.nodes) {
    if (node.is_entry_point) order.push_back(node.location_id);
  }
  // The copy fixes the set used for the duplicate check to the entry points. Only repeats of an
  // entry location are skipped; other locations keep each occurrence. With entry A and then nodes
  // B, A, B the order is A, B, B.
  const std::vector<std::string> entries = order;
  for (const auto& node : graph.nodes) {
    if (node.is_entry_point || node.location_id.empty()) continue;
    if (std::find(entries.begin(), entries.end(), node.location_id) != entries.end()) continue;
    order.push_back(node.location_id);
  }
  return order;
}

// Text without the marker stays unchanged and the insertion is dropped. Each insertion lands
// directly before the marker, so of two successive ones the later stands below the earlier.
void insert_before_marker(std::string& text, const std::string& insertion) {
  const auto at = text.find(kBeatPromptMarker);
  if (at != std::string::npos) text.insert(at, insertion);
}

}  // namespace

// The allocator is built from the member, not from the parameter, which has already been moved
// from. This relies on collaborators_ being declared before allocator_ in the class, since members
// are initialised in declaration order.
ContextBuilder::ContextBuilder(ContextBuilderCollaborators collaborators)
    : collaborators_(std::move(collaborators)),
      allocator_(
          ContextBudgetCollaborators{collaborators_.story_node_repository,
                                     collaborators_.slot_sources, collaborators_.phase_thresholds,
                                     collaborators_.registry, collaborators_.anti_ai_protocol}) {}

std::string ContextBuilder::build_context(const std::string& novel_id, int chapter_number,
                                          const std::string& outline, int max_tokens,
                                          const std::optional<Json>& scene_director) {
  const Json* director = scene_director ? &*scene_director : nullptr;
  return allocator_.allocate(novel_id, chapter_number, outline, max_tokens, director)
      .get_final_context();
}

ports::StructuredContext ContextBuilder::build_structured_context(
    const std::string& novel_id, int chapter_number, const std::string& outline, int max_tokens,
    const std::optional<Json>& scene_director) {
  // Points into the caller's optional, without a copy of the map; it is needed only while the
  // allocation runs.
  const Json* director = scene_director ? &*scene_director : nullptr;
  const BudgetAllocation allocation =
      allocator_.allocate(novel_id, chapter_number, outline, max_tokens, director);
  std::vector<std::string> layers[3];
  ports::StructuredContext context;
  // Pointers to the three counters let the loop use one layer index for both the text and its
  // token count.
  int* counts[3] = {&context.layer1, &context.layer2, &context.layer3};
  for (const auto& [key, slot] : allocation.slots) {
    if (text::is_blank(slot.content)) continue;
    // T0 and T1 share the first layer, T2 fills the second and the remaining tier goes to the
    // third. Within a layer, sections keep the order of the allocation's slots.
    const int layer =
        slot.tier == PriorityTier::kT0Critical || slot.tier == PriorityTier::kT1Compressible ? 0
        : slot.tier == PriorityTier::kT2Dynamic                                              ? 1
                                                                                             : 2;
    layers[layer].push_back("=== " + slot_heading(slot.name) + " ===\n" + slot.content);
    *counts[layer] += slot.tokens;
  }
  // The slice is made after the allocation, so max_tokens does not limit it. Its estimate is added
  // to layer2, while the total below is what the allocator itself used.
  const std::string slice = bible_slice(novel_id, chapter_number, scene_director);
  if (!slice.empty()) {
    layers[1].push_back(slice);
    context.layer2 += estimate_tokens(slice);
  }
  context.layer1_text = text::join(layers[0], "\n\n");
  context.layer2_text = text::join(layers[1], "\n\n");
  context.layer3_text = text::join(layers[2], "\n\n");
  context.total = allocation.used_tokens;
  return context;
}

std::string ContextBuilder::bible_slice(const std::string& novel_id, int chapter_number,
                                        const std::optional<Json>& scene_director) const {
  if (!collaborators_.read_bible) return "";
  std::optional<Json> bible;
  // The bible is optional material: a failed read is logged and gives an empty slice, so the rest
  // of the structured context is still delivered.
  try {
    bible = collaborators_.read_bible(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(context_builder_log(), "读取 Bible DTO 失败 novel={}: {}", novel_id,
               text::error_text(error));
    return "";
  }
  if (!bible || !bible->is_object()) return "";
  return build_bible_slice(*bible, chapter_number, trigger_words_of(scene_director));
}

std::string build_bible_slice(const Json& bible, int chapter_number,
                              const std::vector<std::string>& trigger_keywords) {
  std::vector<std::string> sections;
  const Json characters = bible.value("characters", Json::array());
  std::vector<std::string> character_lines;
  int seen = 0;
  for (const auto& character : characters) {
    // Counts entries looked at, not lines written, so malformed or nameless ones use up the limit
    // too. If two of the first ten have no name, eight lines result. The settings loop below
    // differs: its limit of eight counts matched lines.
    if (seen++ >= 10) break;
    if (!character.is_object()) continue;
    const std::string name = field_text(character, "name");
    if (name.empty()) continue;
    std::vector<std::string> parts;
    std::string profile = field_text(character, "public_profile");
    if (profile.empty()) profile = field_text(character, "description");
    if (!profile.empty()) parts.push_back(profile);
    const std::string hidden = field_text(character, "hidden_profile");
    const Json reveal = character.value("reveal_chapter", Json());
    // The hidden side is held back until its reveal chapter: with a reveal at 12 it is left out in
    // chapter 11 and shown from 12 on. Without a numeric reveal chapter it is shown at once.
    const bool revealed = !reveal.is_number() || chapter_number >= reveal.get<double>();
    if (!hidden.empty() && revealed) parts.push_back("[隐藏面] " + hidden);
    character_lines.push_back("- " + name + ": " + text::join(parts, " | "));
  }
  if (!character_lines.empty()) {
    sections.push_back("=== Bible Characters ===\n" + text::join(character_lines, "\n"));
  }
  if (!trigger_keywords.empty()) {
    std::vector<std::string> setting_lines;
    for (const auto& setting : bible.value("world_settings", Json::array())) {
      if (setting_lines.size() >= 8) break;
      if (!setting.is_object()) continue;
      const std::string name = field_text(setting, "name");
      const std::string type = field_text(setting, "setting_type");
      const std::string description = field_text(setting, "description");
      // Matching is a plain, case-sensitive substring search over name, type and description
      // together. The spaces between them keep a word that has no space itself from matching
      // across two fields.
      const std::string haystack = name + " " + type + " " + description;
      const bool matches = std::any_of(
          trigger_keywords.begin(), trigger_keywords.end(),
          [&](const std::string& word) { return haystack.find(word) != std::string::npos; });
      if (!matches) continue;
      std::string line = "- " + name;
      if (!type.empty()) line += "（" + type + "）";
      if (!description.empty()) line += ": " + description;
      setting_lines.push_back(std::move(line));
    }
    if (!setting_lines.empty()) {
      sections.push_back("=== Triggered World Settings ===\n" + text::join(setting_lines, "\n"));
    }
  }
  return text::join(sections, "\n\n");
}

std::string ContextBuilder::build_voice_anchor_system_section(const std::string& novel_id) {
  return collaborators_.voice_anchors ? collaborators_.voice_anchors(novel_id) : std::string();
}

int min_beat_words_for(int target_chapter_words) {
  // With a fixed floor every chapter under two floors became a single beat,
  // whatever its plan asked for: a 500-character chapter lost its split and
  // with it the beat-by-beat resume after a stop or a crash.
  if (target_chapter_words <= 0) return ContextBuilder::MIN_BEAT_WORDS;
  // The floor drops only for targets under 1400, which is four beats of 350. A target of 1000
  // gives 250, 2000 gives 500 and is clamped to 350, and 3 divides to 0 and is raised to 1.
  return std::clamp(target_chapter_words / ContextBuilder::kShortChapterBeats, 1,
                    ContextBuilder::MIN_BEAT_WORDS);
}

void shape_beats(std::vector<Beat>& beats, int target_chapter_words) {
  const int min_beat_words = min_beat_words_for(target_chapter_words);
  // While there are too many beats, the neighbouring pair with the smallest combined word target
  // is merged. Only neighbours are joined, so story order is kept, and the strict comparison lets
  // the earliest pair win a tie.
  while (beats.size() > static_cast<std::size_t>(ContextBuilder::MAX_BEATS)) {
    std::size_t best = 0;
    for (std::size_t at = 1; at + 1 < beats.size(); ++at) {
      if (beats[at].target_words + beats[at + 1].target_words <
          beats[best].target_words + beats[best + 1].target_words) {
        best = at;
      }
    }
    beats[best] = merge_two_beats(beats[best], beats[best + 1]);
    beats.erase(beats.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  bool merged = true;
  while (merged && beats.size() > 1) {
    merged = false;
    for (std::size_t at = 0; at < beats.size(); ++at) {
      if (beats[at].target_words >= min_beat_words) continue;
      // A short beat joins the one after it; the last beat has none and joins the one before. The
      // outer loop's size check guarantees that such a neighbour exists.
      const std::size_t first = at + 1 < beats.size() ? at : at - 1;
      beats[first] = merge_two_beats(beats[first], beats[first + 1]);
      beats.erase(beats.begin() + static_cast<std::ptrdiff_t>(first) + 1);
      merged = true;
      // Erasing shifts the positions and the merged beat may itself still be short, so the scan
      // restarts from the front. Each round removes one beat, so the loop ends.
      break;
    }
  }
  long long sum = 0;
  for (const auto& beat : beats) sum += beat.target_words;
  // Targets are rescaled only when their sum misses the chapter's by more than the tolerance. For
  // a target of 2000 and a sum of 2500 the scale is 0.8: a beat of 1000 becomes 800, while one of
  // 400 would become 320 and is held at the floor of 350. The new sum can therefore differ from
  // the target.
  if (sum > 0 && std::llabs(sum - target_chapter_words) > ContextBuilder::kRescaleToleranceWords) {
    const double scale = static_cast<double>(target_chapter_words) / static_cast<double>(sum);
    for (auto& beat : beats) {
      beat.target_words = std::max(min_beat_words, static_cast<int>(beat.target_words * scale));
    }
  }
}

std::vector<Beat> ContextBuilder::magnify_outline_to_beats(const ports::MagnifyRequest& request) {
  // Holds a plan built here for as long as the pointer below refers to it. The request's own plan
  // is used only if it has atoms; otherwise one is built from the outline and the beat sheet.
  std::optional<ChapterExecutionPlan> built;
  const ChapterExecutionPlan* plan = request.execution_plan;
  if (plan == nullptr || plan->atoms.empty()) {
    PlanRequest plan_request;
    plan_request.target_chapter_words = request.target_chapter_words;
    plan_request.chapter_number = request.chapter_number;
    plan_request.beat_sheet_json = beat_sheet_to_plan_json(request.beat_sheet);
    built = build_chapter_execution_plan_sync(request.outline, plan_request);
    plan = &*built;
  }
  BeatProjectionOptions projection;
  projection.outline = request.outline;
  projection.target_chapter_words = request.target_chapter_words;
  std::vector<Beat> beats = beats_from_execution_plan(*plan, projection);
  if (beats.empty()) return beats;

  shape_beats(beats, request.target_chapter_words);
  std::vector<std::string> sizes;
  int total = 0;
  for (const auto& beat : beats) {
    sizes.push_back(std::to_string(beat.target_words));
    total += beat.target_words;
  }
  VLOG_INFO(context_builder_log(), "节拍整形：{} 拍，各拍字数=[{}]，总目标={}", beats.size(),
            text::join(sizes, ", "), total);

  // Locations are assigned after shaping, so they go to the final beats and not to ones that would
  // be merged away. A request without a typed analysis, or whose graph gives no order, leaves the
  // beats untouched.
  if (const auto* analysis = std::get_if<SceneDirectorAnalysis>(&request.scene_director)) {
    if (analysis->action_transition_graph) {
      const std::vector<std::string> order = visit_order(*analysis->action_transition_graph);
      if (!order.empty()) assign_visit_locations_to_beats(beats, order);
    }
  }

  // Stays null if the read throws, and the lookup below then yields an empty drift text, so every
  // beat still gets its card.
  Json drifts;
  try {
    drifts = builder_registry(collaborators_.registry)
                 .get_field(kBeatFocusInstructionsNode, "_forbidden_drifts", nullptr);
  } catch (const std::exception& error) {
    VLOG_DEBUG(context_builder_log(), "读取 _forbidden_drifts 失败: {}", text::error_text(error));
  }
  for (auto& beat : beats) {
    // A card that came with the beat is kept, and rendered only if its prompt block is missing.
    // Other beats get a minimal card, built from their scene goal or, failing that, their
    // description.
    if (beat.emotion_beat_card) {
      if (beat.card_prompt_block.empty())
        beat.card_prompt_block = BeatCardPromptRenderer::render(beat.emotion_beat_card);
      continue;
    }
    const std::string segment = beat.scene_goal.empty() ? beat.description : beat.scene_goal;
    const std::string drift = entry_or_default(drifts, beat.focus, "");
    auto card = std::make_shared<EmotionBeatCard>(
        make_minimal_card(segment, beat.focus, beat.target_words, drift));
    beat.emotion_beat_card = card;
    beat.card_prompt_block = BeatCardPromptRenderer::render(*card);
  }
  return beats;
}

std::string ContextBuilder::build_beat_prompt(const Beat& beat, int beat_index, int total_beats,
                                              const BeatBridge* bridge) {
  // These reads are not guarded, so whatever they throw reaches the caller, unlike the drift
  // lookup in the magnification.
  auto& registry = builder_registry(collaborators_.registry);
  const Json instructions =
      registry.get_field(kBeatFocusInstructionsNode, "_focus_instructions", nullptr);
  const Json rotation_field =
      registry.get_field(kBeatFocusInstructionsNode, "_sensory_rotation", nullptr);
  const Json obligations = registry.get_field(kBeatFocusInstructionsNode, "_obligations", nullptr);

  std::string instruction;
  if (instructions.is_object()) {
    // The instruction has no "default" entry to fall back on, unlike the obligation below: an
    // unlisted focus leaves it empty.
    if (const auto found = instructions.find(beat.focus);
        found != instructions.end() && !found->is_null()) {
      instruction = builder_json_text(*found);
    }
  }
  std::vector<std::string> rotation;
  if (rotation_field.is_array()) {
    for (const auto& item : rotation_field) rotation.push_back(builder_json_text(item));
  }
  if (rotation.empty())
    rotation.assign(std::begin(kDefaultSensoryRotation), std::end(kDefaultSensoryRotation));
  // Wraps round the list: with four lines, beat index 5 takes entry 1, the second line. The
  // fallback above guarantees a non-empty list, without which the modulo would divide by zero.
  const std::string anchor_line = rotation[static_cast<std::size_t>(beat_index) % rotation.size()];
  const std::string obligation = entry_or_default(obligations, beat.focus, kDefaultObligation);

  // The index is zero-based in code but shown to the model from 1, in step with total_beats.
  const Json variables = {{"beat_index", beat_index + 1},        {"total_beats", total_beats},
                          {"target_words", beat.target_words},   {"focus", beat.focus},
                          {"instruction", instruction},          {"description", beat.description},
                          {"anchor_line", anchor_line},          {"obligation", obligation},
                          {"card_block", beat.card_prompt_block}};
  const auto rendered = registry.render(kBeatFocusInstructionsNode, variables);
  std::string text = rendered ? rendered->user : std::string();

  const std::string contract =
      build_director_contract(serialize_beats_for_shared_state(std::vector<Beat>{beat})[0]);
  // The contract goes in before the card block, so it stands above it in front of the marker.
  if (!contract.empty()) insert_before_marker(text, contract + "\n\n");
  const std::string& block = beat.card_prompt_block;
  // The card block is inserted only when the rendered text neither contains it already nor still
  // shows the literal placeholder, which avoids a second copy when the template has placed it.
  if (!block.empty() && text.find("{card_block}") == std::string::npos &&
      text.find(block) == std::string::npos) {
    insert_before_marker(text, block + "\n\n");
  }

  if (beat_index > 0) {
    // A bridge takes precedence over the beat's own transition text. If its block is empty or
    // fails, the transition text is still not used and the prompt goes on without a link.
    if (bridge != nullptr) {
      try {
        const std::string bridge_block = bridge->to_prompt_block();
        if (!bridge_block.empty()) text = bridge_block + "\n\n" + text;
      } catch (const std::exception& error) {
        VLOG_DEBUG(context_builder_log(), "节拍衔接块生成失败（忽略）: {}",
                   text::error_text(error));
      }
    } else if (!beat.transition_from_prev.empty()) {
      text = "\n【本节拍过渡方式】" + beat.transition_from_prev +
             "\n→ 你的第一句话必须遵循此过渡方式与前节拍衔接" + text;
    }
  }
  // Both position notes are added last, so they enclose everything else. In a chapter of one beat,
  // index 0 is both first and last and gets the two of them.
  if (beat_index == 0) text = std::string("\n") + kFirstBeatText + "\n" + text;
  if (beat_index == total_beats - 1) text += std::string("\n\n") + kLastBeatText;
  return text;
}

std::shared_ptr<ports::ContextBuilder> make_context_builder(
    ContextBuilderCollaborators collaborators) {
  return std::make_shared<ContextBuilder>(std::move(collaborators));
}

}  // namespace vellumor::application::chapter_craft
