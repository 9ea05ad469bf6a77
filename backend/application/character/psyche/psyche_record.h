#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::domain::unified {
struct Character;
}  // namespace vellumor::domain::unified

namespace vellumor::application::psyche {

// The four anchors of a character's inner life as the psyche panel shows
// them: stored values first, the description's patterns for what is empty.
struct PsycheRecord {
  std::string name;
  std::string role;
  std::string core_belief;
  std::string taboo;
  std::string voice_tag;
  std::string wound;
  int trauma_count = 0;

  // {name, role, core_belief, taboo, voice_tag, wound, trauma_count}.
  nlohmann::ordered_json to_json() const;
};

// The character row's map: id, name, description (else the public profile),
// mental_state, verbal_tic, idle_behavior, mental_state_reason,
// public_profile, hidden_profile, reveal_chapter, role, core_belief,
// moral_taboos, voice_profile {style, sentence_pattern, speech_tempo: each
// only when non-empty}, active_wounds.
nlohmann::ordered_json psyche_row(const domain::unified::Character& character);

// The record of a row; `cast_role` is the cast graph's role of the same
// name ("" when none), which wins over the role words of the description.
PsycheRecord psyche_record_from_row(const nlohmann::ordered_json& row,
                                    const std::string& cast_role);

// "[角色速写 - name]" and one line per non-empty anchor, the mental state
// (when not NORMAL), the idle behaviour, and without a belief the first 80
// characters of the description.
std::string psyche_sketch(const nlohmann::ordered_json& row, const PsycheRecord& record);

// Text of a map member; "" when absent, null or not a text.
std::string psyche_text(const nlohmann::ordered_json& map, const char* key);

}  // namespace vellumor::application::psyche
