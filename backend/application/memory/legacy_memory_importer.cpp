/*
 * Turns a character state into confirmed legacy atoms, either by writing them through the memory
 * service or by laying them over a list of atoms in memory. Both ways build their atoms with
 * mirrored_atoms and take the statuses to keep from calibrated_statuses. They match atoms by type,
 * chapter and text span, and that match decides which stored atom a mirrored one stands for.
 * Extraction items take a separate, shorter path that stores the status the caller passes.
 */
#include "application/memory/legacy_memory_importer.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "domain/character_state/character_state.h"

namespace vellumor::application::memory {

using nlohmann::ordered_json;

namespace {

// Marks the atoms that mirroring owns. Matching also tests this source, so an atom of another
// source with the same type, chapter and span is neither replaced nor used for its status.
constexpr const char* kLegacySource = "legacy_character_state";

using LegacyIdentity =
    std::tuple<std::string, std::optional<int>, std::string>;  // type, chapter, span

// The key order is the priority. When no key yields text the span is empty, so two such items of
// one type and chapter share an identity.
std::string legacy_first_text(const ordered_json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const std::string value = json_fields::field_text(map, key);
    if (!value.empty()) return value;
  }
  return "";
}

// One atom that mirroring a character state stores.
struct MirroredAtom {
  std::string memory_type;
  ordered_json payload;
  ports::RememberOptions options;
};

// The payload and confidence are left out, so an item whose details changed still counts as the
// same atom as long as its type, chapter and span hold.
LegacyIdentity identity_of(const MirroredAtom& mirrored) {
  return {mirrored.memory_type, mirrored.options.chapter_number, mirrored.options.text_span};
}

// Statuses the author set: a rebuild mirrors the state again, and must not
// undo a confirmation or a rejection.
std::map<LegacyIdentity, std::string> calibrated_statuses(
    NarrativeMemoryServiceImpl& memory, const std::string& novel_id,
    const std::string& character_id, const std::vector<domain::memory::MemoryAtom>* stored) {
  std::map<LegacyIdentity, std::string> calibrated;
  const auto calibrated_ids = memory.calibrated_atom_ids(novel_id, character_id);
  // With nothing calibrated there is no status to carry over, which saves loading the atoms.
  if (calibrated_ids.empty()) return calibrated;
  const std::set<std::string> ids(calibrated_ids.begin(), calibrated_ids.end());
  // A caller that already holds the atoms passes them in to save a second read; otherwise the
  // empty status list asks for atoms of every status.
  const auto atoms =
      stored != nullptr ? *stored : memory.atoms_with_status(novel_id, character_id, {});
  for (const auto& atom : atoms) {
    // If two calibrated atoms share an identity, the status of the later one in the list wins.
    if (atom.source == kLegacySource && ids.count(atom.id) > 0)
      calibrated[{atom.memory_type, atom.chapter_number, atom.text_span}] = atom.status;
  }
  return calibrated;
}

std::vector<MirroredAtom> mirrored_atoms(const domain::CharacterState& state,
                                         const std::map<LegacyIdentity, std::string>& calibrated) {
  std::vector<MirroredAtom> atoms;
  // Builds one atom as confirmed, then lets a calibrated status override that. A scar of chapter 3
  // that the author rejected comes out rejected again, while one without a calibration stays
  // confirmed.
  const auto mirror = [&](const char* memory_type, const ordered_json& payload, int chapter,
                          const std::string& span, double confidence) {
    MirroredAtom atom{memory_type, payload, {}};
    atom.options.source = kLegacySource;
    atom.options.status = "confirmed";
    atom.options.chapter_number = chapter;
    atom.options.text_span = span;
    atom.options.confidence = confidence;
    // The lookup has to follow the assignments above, because the identity is read from the atom's
    // chapter and span.
    const auto kept = calibrated.find(identity_of(atom));
    if (kept != calibrated.end()) atom.options.status = kept->second;
    atoms.push_back(std::move(atom));
  };

  // Chapter 0 means the item names no chapter of its own, so the state's last updated chapter
  // stands in. With last at 12, a scar with source_chapter 0 is filed under 12 and one with
  // source_chapter 5 under 5.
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
    mirror("emotion", payload, node.chapter != 0 ? node.chapter : last,
           legacy_first_text(payload, {"trigger", "emotion"}), 0.8);
  }
  // The summary is always filed under the last updated chapter with its full text as the span, so
  // a reworded summary or a later chapter gives it a new identity.
  if (!state.current_state_summary.empty()) {
    mirror("state",
           ordered_json{{"summary", state.current_state_summary}, {"last_updated_chapter", last}},
           last, state.current_state_summary, 0.85);
  }
  return atoms;
}

}  // namespace

void LegacyMemoryImporter::import_character_state(const std::string& novel_id,
                                                  const std::string& character_id,
                                                  const domain::CharacterState& state,
                                                  const std::string& name) {
  // The entity is put in place before any atom refers to it; without a name the id serves as the
  // canonical name.
  memory_.ensure_entity(novel_id, character_id, "character", name.empty() ? character_id : name,
                        {});
  // The calibrated statuses are read once, before the first write of the loop, so every atom is
  // built from the same view of the store.
  for (const auto& atom : mirrored_atoms(
           state, calibrated_statuses(memory_, novel_id, character_id, /*stored=*/nullptr))) {
    memory_.remember(novel_id, character_id, atom.memory_type, atom.payload, atom.options);
  }
}

std::vector<domain::memory::MemoryAtom> LegacyMemoryImporter::with_character_state(
    const std::string& novel_id, const std::string& character_id,
    const domain::CharacterState& state, std::vector<domain::memory::MemoryAtom> stored) {
  // Only the calibrated ids are read from the store here; their statuses come from the list passed
  // in.
  const auto mirrored =
      mirrored_atoms(state, calibrated_statuses(memory_, novel_id, character_id, &stored));
  std::map<LegacyIdentity, std::string> stored_ids;
  for (const auto& atom : stored) {
    if (atom.source == kLegacySource)
      stored_ids[{atom.memory_type, atom.chapter_number, atom.text_span}] = atom.id;
  }
  std::set<LegacyIdentity> replaced;
  std::vector<domain::memory::MemoryAtom> fresh;
  for (const auto& item : mirrored) {
    domain::memory::MemoryAtom atom;
    const LegacyIdentity identity = identity_of(item);
    // A known identity keeps its stored id, so references to that id still fit the merged list.
    if (const auto id = stored_ids.find(identity); id != stored_ids.end()) atom.id = id->second;
    atom.novel_id = novel_id;
    atom.entity_id = character_id;
    atom.entity_type = item.options.entity_type;
    atom.memory_type = item.memory_type;
    atom.scope = item.options.scope;
    atom.source = item.options.source;
    atom.status = item.options.status;
    // Going through text converts the ordered payload to the plain JSON type, as remember does for
    // a written atom.
    atom.payload = nlohmann::json::parse(item.payload.dump());
    atom.chapter_number = item.options.chapter_number;
    atom.text_span = item.options.text_span;
    atom.confidence = item.options.confidence;
    // Mirrored again later in the same pass, the later one is what stays.
    if (!replaced.insert(identity).second) {
      // The earlier duplicate is dropped before the new atom is appended, so the survivor takes
      // the later position. That position matters for the reversal below.
      std::erase_if(fresh, [&](const domain::memory::MemoryAtom& earlier) {
        return LegacyIdentity{earlier.memory_type, earlier.chapter_number, earlier.text_span} ==
               identity;
      });
    }
    fresh.push_back(std::move(atom));
  }
  // Stored legacy atoms that the state no longer yields stay in the list, since mirroring does not
  // delete them either.
  std::erase_if(stored, [&](const domain::memory::MemoryAtom& atom) {
    return atom.source == kLegacySource &&
           replaced.count({atom.memory_type, atom.chapter_number, atom.text_span}) > 0;
  });
  // The store's order: chapter descending, the most recently written first
  // within a chapter (the mirrored ones, the last written first).
  std::reverse(fresh.begin(), fresh.end());
  std::vector<domain::memory::MemoryAtom> merged;
  merged.reserve(fresh.size() + stored.size());
  // An atom without a chapter counts as chapter 0 and so comes after those of chapter 1 and up.
  const auto chapter_of = [](const domain::memory::MemoryAtom& atom) {
    return atom.chapter_number.value_or(0);
  };
  // Stability keeps the reversed write order among atoms of the same chapter.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [&](const auto& a, const auto& b) { return chapter_of(a) > chapter_of(b); });
  // Both ranges must already be in descending chapter order; stored is only filtered here, so its
  // order is up to the caller. On a tie the merge takes from fresh first: fresh chapters 5, 3 and
  // stored 5, 4 give fresh 5, stored 5, stored 4, fresh 3.
  std::merge(fresh.begin(), fresh.end(), stored.begin(), stored.end(), std::back_inserter(merged),
             [&](const auto& a, const auto& b) { return chapter_of(a) > chapter_of(b); });
  return merged;
}

domain::memory::MemoryAtom LegacyMemoryImporter::remember_bundle_item(
    const std::string& novel_id, const std::string& character_id, const std::string& memory_type,
    const ordered_json& payload, std::optional<int> chapter_number, const std::string& name,
    const std::string& source, const std::string& status, double confidence) {
  memory_.ensure_entity(novel_id, character_id, "character", name.empty() ? character_id : name,
                        {});
  ports::RememberOptions options;
  options.source = source;
  options.status = status;
  options.chapter_number = chapter_number;
  // Only the span is cut; the payload is stored whole.
  options.text_span = text::head(
      legacy_first_text(payload,
                        {"source_event", "content", "description", "mental_state", "predicate"}),
      240);
  options.confidence = confidence;
  return memory_.remember(novel_id, character_id, memory_type, payload, options);
}

}  // namespace vellumor::application::memory
