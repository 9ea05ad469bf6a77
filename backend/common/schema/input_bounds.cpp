#include "common/schema/input_bounds.h"

namespace vellumor::schema {

namespace {

// Addresses, paths and credentials: longer than a name, never prose.
constexpr std::size_t kAddressLength = 4096;

struct TextBound {
  std::string_view name;
  std::size_t max_length;
};

// Members whose name alone does not tell their kind. Besides these, a name
// that is "id" or ends in "_id" or "_ids" holds ids; every other text is
// bounded as prose.
constexpr TextBound kTextBounds[] = {
    // Ids and keys that do not end in "_id".
    {"slug", kIdLength},
    {"node_key", kIdLength},
    {"preset_key", kIdLength},
    // Names, titles, labels and the kinds picked from a short list.
    {"name", kNameLength},
    {"title", kNameLength},
    {"label", kNameLength},
    {"author", kNameLength},
    {"genre", kNameLength},
    {"era", kNameLength},
    {"category", kNameLength},
    {"categories", kNameLength},
    {"tags", kNameLength},
    {"aliases", kNameLength},
    {"character_names", kNameLength},
    {"model", kNameLength},
    {"writing_model", kNameLength},
    {"system_model", kNameLength},
    {"provider", kNameLength},
    {"protocol", kNameLength},
    {"endpoint_mode", kNameLength},
    {"mode", kNameLength},
    {"phase", kNameLength},
    {"importance", kNameLength},
    {"node_type", kNameLength},
    {"element_type", kNameLength},
    {"event_type", kNameLength},
    {"relation_type", kNameLength},
    {"merge_type", kNameLength},
    {"scene_type", kNameLength},
    {"storyline_type", kNameLength},
    {"point_type", kNameLength},
    {"setting_type", kNameLength},
    {"prop_category", kNameLength},
    {"lifecycle_state", kNameLength},
    {"sync_status", kNameLength},
    {"operation", kNameLength},
    {"predicate", kNameLength},
    {"range_percent", kNameLength},
    {"accepted_by", kNameLength},
    {"resumed_by", kNameLength},
    {"updated_by", kNameLength},
    // Descriptions, notes and the author's short free texts.
    {"description", kNoteLength},
    {"note", kNoteLength},
    {"notes", kNoteLength},
    {"memo", kNoteLength},
    {"summary", kNoteLength},
    {"change_summary", kNoteLength},
    {"consistency_note", kNoteLength},
    {"context_summary", kNoteLength},
    {"premise", kNoteLength},
    {"chapter_goal", kNoteLength},
    {"core_conflict", kNoteLength},
    {"expected_ending", kNoteLength},
    {"emotion_gap", kNoteLength},
    {"pre_reveal_hint", kNoteLength},
    {"forbidden_drift", kNoteLength},
    {"focus", kNoteLength},
    {"generation_hint", kNoteLength},
    {"regeneration_guidance", kNoteLength},
    {"main_story_overview", kNoteLength},
    {"key_events", kNoteLength},
    {"key_goals", kNoteLength},
    {"open_threads", kNoteLength},
    {"behavior_guards", kNoteLength},
    {"moral_taboos", kNoteLength},
    {"subject", kNoteLength},
    {"object", kNoteLength},
    {"world_preset", kNoteLength},
    {"story_structure", kNoteLength},
    {"pacing_control", kNoteLength},
    {"writing_style", kNoteLength},
    {"special_requirements", kNoteLength},
    // Addresses, paths and credentials.
    {"base_url", kAddressLength},
    {"api_key", kAddressLength},
    {"model_path", kAddressLength},
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::size_t text_bound(std::string_view name) {
  for (const TextBound& bound : kTextBounds) {
    if (bound.name == name) return bound.max_length;
  }
  if (name == "id" || ends_with(name, "_id") || ends_with(name, "_ids")) return kIdLength;
  return kProseLength;
}

}  // namespace vellumor::schema
