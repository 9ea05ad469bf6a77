/*
 * Assembles two read models of a novel: how its story evolves and how one character speaks. The
 * story model starts from the workbench context, fills absent sections with empty values, clamps
 * storylines to the book's length and adds an evolution part that may fail without failing the
 * rest. The voice model finds the character in the bible and then counts its dialogue lines by
 * name. A required collaborator that was not injected is a logic error, while a missing bible or
 * character is a refusal with a reason code.
 */
#include "application/narrative_engine/narrative_engine_read_facade.h"

#include <optional>

#include "application/bible/bible_service.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

namespace vellumor::application::narrative_engine {

namespace {

using nlohmann::ordered_json;

// Passed to the presenter as the limit for the snapshot summary.
constexpr int kSummaryMaxLines = 12;
// Conflicts beyond this number are dropped from the front of the list, keeping the last ones.
constexpr std::size_t kRecentGateRisks = 5;

// The static keeps one logger for the process, fetched on first use.
auto read_facade_log() {
  static auto instance = logging::get_logger("narrative_engine.read_facade");
  return instance;
}

// Returns a copy, so the caller may change the list without touching the context.
ordered_json list_or_empty(const ordered_json& context, const char* key) {
  const auto found = context.find(key);
  return found != context.end() && found->is_array() ? *found : ordered_json::array();
}

// Holds every key the filled surface has, so a reader finds the same shape whether or not
// evolution data exists.
ordered_json empty_evolution_surface() {
  return {{"active_snapshot", nullptr},
          {"counts", {{"active", 0}, {"stale", 0}, {"blocked", 0}}},
          {"recent_gate_risks", ordered_json::array()},
          {"required_continuations", ordered_json::array()}};
}

// A missing key, a value that is not a string and an empty string all give the fallback.
std::string anchor_text(const ordered_json& character, const char* key, const char* fallback) {
  const auto found = character.find(key);
  if (found == character.end() || !found->is_string() || found->get<std::string>().empty())
    return fallback;
  return found->get<std::string>();
}

// A whole number of a storyline map, when it holds one.
std::optional<long long> whole_field(const ordered_json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return std::nullopt;
  // A fractional number is cut toward zero, so 12.9 reads as 12.
  return found->is_number_float() ? static_cast<long long>(found->get<double>())
                                  : found->get<long long>();
}

}  // namespace

// Pulls planned ranges back inside the book. With last_chapter 20, a range of 5 to 30 becomes 5 to
// 20, and 25 to 30 becomes 20 to 20. A last_chapter below 1 leaves everything as it is.
void clamp_storyline_ranges(ordered_json& storylines, int last_chapter) {
  if (last_chapter < 1 || !storylines.is_array()) return;
  for (auto& line : storylines) {
    if (!line.is_object()) continue;
    const auto end = whole_field(line, "estimated_chapter_end");
    if (end && *end > last_chapter) line["estimated_chapter_end"] = last_chapter;
    const auto start = whole_field(line, "estimated_chapter_start");
    // The end is read again because it may just have been lowered, and the start must be held
    // against the new value. A line without a numeric end keeps its start.
    const auto clamped_end = whole_field(line, "estimated_chapter_end");
    if (start && clamped_end && *start > *clamped_end)
      line["estimated_chapter_start"] = *clamped_end;
  }
}

ordered_json NarrativeEngineReadFacadeImpl::evolution_surface(const std::string& novel_id) {
  ordered_json surface = empty_evolution_surface();
  // Both factories are optional; without either one the empty surface is the answer.
  if (!c_.evolution_repository_factory || !c_.context_presenter_factory) return surface;
  try {
    const auto repository = c_.evolution_repository_factory();
    const auto latest = repository->get_latest_active(novel_id, "main");
    const auto counts = repository->count_by_status(novel_id, "main");
    // Filled apart from surface, so an exception halfway through cannot leave a half-built result
    // to be returned.
    ordered_json filled = empty_evolution_surface();
    for (const char* status : {"active", "stale", "blocked"}) {
      // A status missing from the counts shows as 0, and statuses other than these three are not
      // shown.
      const auto found = counts.find(status);
      filled["counts"][status] = found == counts.end() ? 0 : found->second;
    }
    // Without an active snapshot the counts are still reported, while the snapshot stays null and
    // both lists stay empty.
    if (latest) {
      const auto presenter = c_.context_presenter_factory();
      filled["active_snapshot"] = {
          {"snapshot_id", latest->snapshot_id},
          {"chapter_number", latest->chapter_number},
          {"status", latest->status},
          {"schema_version", latest->schema_version},
          {"summary", presenter->present(latest->ending_state, kSummaryMaxLines)}};
      const auto& conflicts = latest->conflicts;
      if (conflicts.is_array()) {
        // The comparison keeps the unsigned subtraction from wrapping: 8 conflicts skip 3 and show
        // the last 5, while 3 conflicts skip none.
        const std::size_t skip =
            conflicts.size() > kRecentGateRisks ? conflicts.size() - kRecentGateRisks : 0;
        for (std::size_t index = skip; index < conflicts.size(); ++index) {
          filled["recent_gate_risks"].push_back(conflicts[index]);
        }
      }
      const auto& scene = latest->ending_state.scene;
      // A scene that is not an object has no keys to search, so the end iterator stands in and the
      // check below rejects it.
      const auto actions = scene.is_object() ? scene.find("unresolved_actions") : scene.end();
      if (scene.is_object() && actions != scene.end() && actions->is_array()) {
        for (const auto& action : *actions) {
          // An action that is not a string is shown as its JSON text, so the list holds strings
          // only.
          filled["required_continuations"].push_back(action.is_string() ? action.get<std::string>()
                                                                        : action.dump());
        }
      }
    }
    // Reached only when every step above succeeded.
    surface = std::move(filled);
  } catch (const std::exception& error) {
    // The evolution part never fails the page: the empty surface stays.
    VLOG_DEBUG(read_facade_log(), "story-evolution surface skipped novel={} err={}", novel_id,
               vellumor::text::error_text(error));
  }
  return surface;
}

ordered_json NarrativeEngineReadFacadeImpl::get_story_evolution_read_model(
    const std::string& novel_id) {
  // Checked before any reading. The other collaborators of this model are optional and are tested
  // where they are used.
  if (!c_.workbench_context || !c_.story_phase_resolver) {
    throw std::logic_error("story evolution dependencies not injected");
  }
  const ordered_json context = c_.workbench_context(novel_id);
  const ordered_json life_cycle = c_.story_phase_resolver(novel_id);
  // These defaults apply only as a whole: a chronicles object from the context replaces them all,
  // even if it lacks some of the keys.
  ordered_json chronotope = {
      {"rows", ordered_json::array()}, {"max_chapter_in_book", 1}, {"note", ""}};
  if (const auto found = context.find("chronicles"); found != context.end() && found->is_object())
    chronotope = *found;
  ordered_json storylines = list_or_empty(context, "storylines");
  // The clamp works on the copied list; without a source for the last chapter the ranges pass
  // through unchanged.
  if (c_.book_last_chapter) clamp_storyline_ranges(storylines, c_.book_last_chapter(novel_id));
  // A missing plot arc becomes null, and of the foreshadow ledger only the number of entries is
  // passed on.
  const auto plot_arc = context.find("plot_arc");
  const auto ledger = context.find("foreshadow_ledger");
  return {{"novel_id", novel_id},
          {"schema_version", "1"},
          {"life_cycle", life_cycle},
          {"plot_spine",
           {{"storylines", std::move(storylines)},
            {"plot_arc", plot_arc != context.end() ? *plot_arc : ordered_json()},
            {"confluence_points", list_or_empty(context, "confluence_points")}}},
          {"chronotope", std::move(chronotope)},
          {"chapters_digest", list_or_empty(context, "chapters_digest")},
          {"subtext_surface",
           {{"foreshadow_ledger_count",
             ledger != context.end() && ledger->is_array() ? ledger->size() : 0}}},
          {"evolution_surface", evolution_surface(novel_id)}};
}

ordered_json NarrativeEngineReadFacadeImpl::get_persona_voice_read_model(
    const std::string& novel_id, const std::string& character_id) {
  if (c_.bible_service == nullptr || c_.sandbox_dialogue_service == nullptr) {
    throw std::logic_error("persona voice dependencies not injected");
  }
  const auto bible = c_.bible_service->get_bible_by_novel(novel_id);
  // The reason codes let a caller tell a novel without a bible from a bible without this
  // character.
  if (!bible) throw ports::NarrativeReadRefusal("bible_not_found");
  ordered_json found_character;
  const auto characters = bible->find("characters");
  if (characters != bible->end() && characters->is_array()) {
    for (const auto& item : *characters) {
      // The first entry with the id wins. An entry without an id reads as an empty one.
      if (item.value("id", "") == character_id) {
        found_character = item;
        break;
      }
    }
  }
  // The variable stays null unless the loop found a match, so null also covers a bible with no
  // character list.
  if (found_character.is_null()) throw ports::NarrativeReadRefusal("character_not_found");
  const std::string name = found_character.value("name", "");
  // No optional filter is given, so both counts below are taken over the same unfiltered set of
  // lines.
  const auto lines =
      c_.sandbox_dialogue_service->get_dialogue_whitelist(novel_id, std::nullopt, std::nullopt);
  std::size_t as_speaker = 0;
  for (const auto& line : lines) {
    // Lines are matched by the exact name and not by id, so a line spoken under another form of
    // the name counts in the total only.
    if (line.speaker == name) ++as_speaker;
  }
  return {{"novel_id", novel_id},
          {"schema_version", "1"},
          {"character_id", character_id},
          {"character_name", name},
          {"voice_anchor",
           {{"mental_state", anchor_text(found_character, "mental_state", "NORMAL")},
            {"verbal_tic", anchor_text(found_character, "verbal_tic", "")},
            {"idle_behavior", anchor_text(found_character, "idle_behavior", "")}}},
          {"dialogue_corpus", {{"total_lines", lines.size()}, {"lines_as_speaker", as_speaker}}}};
}

}  // namespace vellumor::application::narrative_engine
