#include "application/memory/legacy_memory_importer.h"

#include <map>
#include <set>
#include <tuple>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "domain/character_state/character_state.h"

namespace vellumor::application::memory {

using nlohmann::ordered_json;

namespace {

constexpr const char* kLegacySource = "legacy_character_state";

using LegacyIdentity = std::tuple<std::string, std::optional<int>, std::string>;  // type, chapter, span

std::string legacy_first_text(const ordered_json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const std::string value = json_fields::field_text(map, key);
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace

void LegacyMemoryImporter::import_character_state(const std::string& novel_id, const std::string& character_id,
                                                  const domain::CharacterState& state, const std::string& name) {
  memory_.ensure_entity(novel_id, character_id, "character", name.empty() ? character_id : name, {});

  // Statuses the author set: a rebuild mirrors the state again, and must not
  // undo a confirmation or a rejection.
  std::map<LegacyIdentity, std::string> calibrated;
  const auto calibrated_ids = memory_.calibrated_atom_ids(novel_id, character_id);
  if (!calibrated_ids.empty()) {
    const std::set<std::string> ids(calibrated_ids.begin(), calibrated_ids.end());
    for (const auto& atom : memory_.atoms_with_status(novel_id, character_id, {})) {
      if (atom.source == kLegacySource && ids.count(atom.id) > 0)
        calibrated[{atom.memory_type, atom.chapter_number, atom.text_span}] = atom.status;
    }
  }
  const auto mirror = [&](const char* memory_type, const ordered_json& payload, int chapter, const std::string& span,
                          double confidence) {
    ports::RememberOptions options;
    options.source = kLegacySource;
    options.status = "confirmed";
    options.chapter_number = chapter;
    options.text_span = span;
    options.confidence = confidence;
    const auto kept = calibrated.find({memory_type, chapter, span});
    if (kept != calibrated.end()) options.status = kept->second;
    memory_.remember(novel_id, character_id, memory_type, payload, options);
  };

  const int last = state.last_updated_chapter;
  for (const auto& scar : state.scars) {
    const ordered_json payload = scar.to_dict();
    mirror("scar", payload, scar.source_chapter != 0 ? scar.source_chapter : last,
           legacy_first_text(payload, {"source_event", "impact"}), 0.85);
  }
  for (const auto& motivation : state.motivations) {
    const ordered_json payload = motivation.to_dict();
    mirror("motivation", payload, motivation.source_chapter != 0 ? motivation.source_chapter : last,
           legacy_first_text(payload, {"source_event", "description"}), 0.85);
  }
  for (const auto& node : state.emotional_arc) {
    const ordered_json payload = node.to_dict();
    mirror("emotion", payload, node.chapter != 0 ? node.chapter : last, legacy_first_text(payload, {"trigger", "emotion"}),
           0.8);
  }
  if (!state.current_state_summary.empty()) {
    mirror("state", ordered_json{{"summary", state.current_state_summary}, {"last_updated_chapter", last}}, last,
           state.current_state_summary, 0.85);
  }
}

domain::memory::MemoryAtom LegacyMemoryImporter::remember_bundle_item(
    const std::string& novel_id, const std::string& character_id, const std::string& memory_type,
    const ordered_json& payload, std::optional<int> chapter_number, const std::string& name, const std::string& source,
    const std::string& status, double confidence) {
  memory_.ensure_entity(novel_id, character_id, "character", name.empty() ? character_id : name, {});
  ports::RememberOptions options;
  options.source = source;
  options.status = status;
  options.chapter_number = chapter_number;
  options.text_span =
      text::head(legacy_first_text(payload, {"source_event", "content", "description", "mental_state", "predicate"}), 240);
  options.confidence = confidence;
  return memory_.remember(novel_id, character_id, memory_type, payload, options);
}

}  // namespace vellumor::application::memory
