#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The records of a chapter's cast: the slots the character kernel plans and
// stores, the characters an outline names that the bible lacks, and the three
// tiers of prompt locks built from the slots. Plain values; no I/O. The
// context assembly reads `CharacterContextLocks` as its character anchor and
// character state blocks.
namespace vellumor::application::character {

// What happens to a character the bible lacks: "none", "ignore",
// "ephemeral" (a walk-on of one chapter) or "create_bible_character".
inline constexpr const char* kPolicyNone = "none";
inline constexpr const char* kPolicyIgnore = "ignore";
inline constexpr const char* kPolicyEphemeral = "ephemeral";
inline constexpr const char* kPolicyCreate = "create_bible_character";

// The notes of one slot, stored as a JSON object text in the slot row.
struct CastSlotNotes {
  std::string source = "kernel";
  std::string scene_function = "support";
  std::string dramatic_pressure;
  std::vector<std::string> knowledge_boundary;
  std::string allowed_change;
  std::vector<std::string> forbidden_drift;
  std::string new_character_policy = kPolicyNone;
  bool needs_review = false;
  std::vector<std::string> risk_flags;

  nlohmann::ordered_json to_dict() const;
  // The stored text: keys in field order, non-ASCII unescaped.
  std::string to_json_text() const;
  // A text that decodes to a JSON object fills each field from its key (an
  // empty or missing value keeps the default); anything else gives defaults.
  static CastSlotNotes parse(const std::optional<std::string>& stored);
};

// One character's place in a chapter.
struct CastSlot {
  std::string character_id;
  std::string name;
  std::string importance = "normal";  // "major", "normal" or "minor"
  std::string relation_type = "appears";
  std::optional<int> appearance_order;
  CastSlotNotes notes;
  bool is_new_suggestion = true;  // false for slots read back from storage

  nlohmann::ordered_json to_dict() const;
};

struct NewCharacterCandidate {
  std::string name;
  std::string evidence;
  std::string narrative_function;
  std::string recommendation = kPolicyIgnore;
  double confidence = 0.0;
  std::string reason;

  nlohmann::ordered_json to_dict() const;
};

struct ChapterCastPlan {
  std::string novel_id;
  int chapter_number = 0;
  std::vector<CastSlot> slots;
  std::vector<NewCharacterCandidate> new_character_candidates;
  std::string generated_context;
  std::vector<std::string> scheduling_log;

  // Names of the candidates recommended "ephemeral" or "create_bible_character".
  std::vector<std::string> new_character_hints() const;
  nlohmann::ordered_json to_dict() const;
};

// T0: hard locks of the chapter's major characters; T1: context lines of its
// normal characters; T2: walk-on permission of its minor characters.
struct CharacterContextLocks {
  static constexpr const char* kT0Heading = "【T0_CHARACTER_LOCK｜本章绝对锁定角色】";
  static constexpr const char* kT1Heading = "【T1_CHARACTER_CONTEXT｜本章参与角色】";
  static constexpr const char* kT2Heading = "【T2_CAST_PERMISSION｜过场许可】";

  std::string t0;
  std::string t1;
  std::string t2;

  // One section per non-blank tier (heading, line break, trimmed text),
  // separated by an empty line; "" when all three are blank.
  std::string combined() const;
  nlohmann::ordered_json to_dict() const;
};

}  // namespace vellumor::application::character
