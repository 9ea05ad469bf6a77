#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The state of the story world at a chapter's boundaries, kept per chapter and
// branch, and the actions that move it. Every state is a plain JSON document
// so snapshots can be stored, compared and patched.
namespace vellumor::domain::evolution {

using Document = nlohmann::ordered_json;

inline constexpr std::string_view kSchemaVersion = "v2.0";
// "active", "stale", "blocked".
bool is_snapshot_status(std::string_view text);
// "alive", "dead", "missing", "ambiguous", "severely_injured".
bool is_character_status(std::string_view text);

// ISO-8601 UTC with "+00:00": the time form of this model's records.
std::string utcnow_iso();

struct EvolutionState {
  Document
      scene;  // time_anchor, location, unresolved_actions, emotional_residue, narrative_modifiers
  Document characters;  // id → {location, status, inventory, known_facts[, name]}
  Document items;       // id → {owner_id, location, status}
  Document facts;       // reader_known, character_known (id → facts), hidden
  Document debts;       // id → {progress, status}
  Document storylines;  // id → {progress, status}
  Document completed_events = Document::array();
  Document applied_action_ids = Document::array();

  static EvolutionState empty();
  // The defaults with `data`'s scene and facts laid over them key by key and
  // its other parts copied; a missing or non-object `data` gives empty().
  static EvolutionState from_dict(const Document& data);
  Document to_dict() const;
  EvolutionState clone() const { return from_dict(to_dict()); }
};

struct EvolutionAction {
  std::string action_id;
  std::string type;  // an action type name, e.g. "MOVE_CHARACTER"
  Document payload = Document::object();
  double confidence = 1.0;
  Document source_refs = Document::array();

  // confidence: 1.0 when the key is missing, 0.0 when null, zero or empty.
  static EvolutionAction from_dict(const Document& data);
  Document to_dict() const;
};

struct ReducerError {
  std::string action_id;
  std::string action_type;
  std::string message;
  std::string level = "blocking";  // or "warning"
  Document to_dict() const;
};

struct EvolutionConflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string level;
  std::string message;
  std::string resolution_status = "open";
  Document payload = Document::object();
  Document to_dict() const;
};

struct ChapterEvolutionSnapshot {
  std::string snapshot_id;
  std::string novel_id;
  std::string branch_id;  // "main" for the main line
  int chapter_number = 0;
  std::string schema_version = std::string(kSchemaVersion);
  std::string status = "active";
  EvolutionState opening_state = EvolutionState::empty();
  std::vector<EvolutionAction> delta_actions;
  EvolutionState machine_state = EvolutionState::empty();
  Document human_override_patches = Document::array();
  EvolutionState ending_state = EvolutionState::empty();
  Document source_refs = Document::array();
  Document conflicts = Document::array();
  std::string created_at = utcnow_iso();
  std::string updated_at = created_at;

  Document to_dict() const;
};

// One JSON-patch step the author applies to a machine state.
struct JSONPatchOperation {
  std::string op;    // "add", "replace", "remove"
  std::string path;  // begins with "/"
  std::optional<Document> value;

  // Throws std::invalid_argument "unsupported patch op: X" or "invalid patch path: X".
  static JSONPatchOperation from_dict(const Document& data);
  // No value for "remove".
  Document to_dict() const;
};

// Shape contracts of exchanged scene and character maps: texts and lists of
// texts, a character status outside the five read as "alive".
struct SceneStateContract {
  std::string time_anchor, location, emotional_residue;
  std::vector<std::string> unresolved_actions, narrative_modifiers;
  static SceneStateContract from_dict(const Document& data);
  Document to_dict() const;
};

struct CharacterStateContract {
  std::string location;
  std::string status = "alive";
  std::vector<std::string> inventory, known_facts;
  std::string name;
  static CharacterStateContract from_dict(const Document& data);
  Document to_dict() const;
};

}  // namespace vellumor::domain::evolution
