/*
 * Keeps one state vector per novel and character, merges bible JSON into it and renders locks and
 * habits for prompts. Vectors enter the map through a single helper, which both the getter and the
 * update call under an exclusive lock. The rendering methods take a shared lock, so they can run
 * side by side, and they skip names without a vector. An update should therefore come before the
 * rendering that is meant to show it.
 */
#include "application/chapter_craft/rules/character_state_vector_manager.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/rules_log.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

using nlohmann::json;

// A bible field as text: strings as they are, other values in their plain form.
std::string bible_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

// A list field: a list's items as texts; a single value becomes a list of one.
std::vector<std::string> bible_list(const json& value) {
  // A null gives an empty list, so an explicit null clears the stored list, while a single "嗯"
  // becomes a list of one.
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const auto& item : value) items.push_back(bible_text(item));
  } else if (!value.is_null()) {
    items.push_back(bible_text(value));
  }
  return items;
}

// An absent key leaves the target untouched, which lets a partial update keep earlier values.
void bible_set_text(const json& fields, const char* key, std::string& target) {
  const auto found = fields.find(key);
  if (found != fields.end()) target = bible_text(*found);
}

// A present key replaces the whole list; items are not appended to the old ones.
void bible_set_list(const json& fields, const char* key, std::vector<std::string>& target) {
  const auto found = fields.find(key);
  if (found != fields.end()) target = bible_list(*found);
}

// A "character_name" in the map is not read, so the record's owner always stays the name it was
// created with.
void apply_voice_print(const json& fields, VoicePrint& voice) {
  bible_set_text(fields, "sentence_length_preference", voice.sentence_length_preference);
  bible_set_text(fields, "vocabulary_style", voice.vocabulary_style);
  bible_set_list(fields, "common_expressions", voice.common_expressions);
  bible_set_text(fields, "punctuation_habits", voice.punctuation_habits);
  bible_set_list(fields, "tone_markers", voice.tone_markers);
  bible_set_text(fields, "description", voice.description);
}

void apply_nervous_habit(const json& fields, NervousHabit& habit) {
  bible_set_text(fields, "primary", habit.primary);
  bible_set_text(fields, "secondary", habit.secondary);
  bible_set_text(fields, "stress_indicator", habit.stress_indicator);
  bible_set_text(fields, "relaxation_indicator", habit.relaxation_indicator);
}

void apply_reaction_pattern(const json& fields, ReactionPattern& reaction) {
  bible_set_text(fields, "fight_response", reaction.fight_response);
  bible_set_text(fields, "emotional_expression", reaction.emotional_expression);
  bible_set_text(fields, "decision_speed", reaction.decision_speed);
  bible_set_text(fields, "trust_tendency", reaction.trust_tendency);
  bible_set_text(fields, "description", reaction.description);
}

// A sub-record at its defaults, owned by `character_name`.
template <typename Record>
Record bible_record_of(const std::string& character_name) {
  Record record;
  record.character_name = character_name;
  return record;
}

// The sub-map under `key` when the bible data has one.
const json* bible_sub_map(const json& data, const char* key) {
  // A value that is not a map, such as a plain string under "voice_print", yields null and that
  // section is skipped. The pointer refers into `data` and is valid only while that lives
  // unchanged.
  const auto found = data.find(key);
  return found != data.end() && found->is_object() ? &*found : nullptr;
}

}  // namespace

// The caller must hold `mu_` exclusively, since this may insert. It takes no lock itself because
// std::shared_mutex is not recursive. Inserting other keys does not move a std::map element, but
// the reference may be used only while the lock is held.
CharacterStateVector& CharacterStateVectorManager::get_or_create_locked(
    const std::string& novel_id, const std::string& character_name) {
  // Looking up first means the default records are built only for a new key, and an existing
  // vector is never reset.
  auto found = vectors_.find(Key{novel_id, character_name});
  if (found != vectors_.end()) return found->second;
  CharacterStateVector vector;
  vector.character_name = character_name;
  vector.voice_print = bible_record_of<VoicePrint>(character_name);
  vector.nervous_habit = bible_record_of<NervousHabit>(character_name);
  vector.reaction_pattern = bible_record_of<ReactionPattern>(character_name);
  vector.info_boundary = bible_record_of<InfoBoundary>(character_name);
  return vectors_.emplace(Key{novel_id, character_name}, std::move(vector)).first->second;
}

CharacterStateVector CharacterStateVectorManager::get_or_create(const std::string& novel_id,
                                                                const std::string& character_name) {
  // Exclusive even when the vector exists, because a missing one is inserted. The result is copied
  // out before the lock is released.
  std::unique_lock lock(mu_);
  return get_or_create_locked(novel_id, character_name);
}

bool CharacterStateVectorManager::contains(const std::string& novel_id,
                                           const std::string& character_name) const {
  std::shared_lock lock(mu_);
  return vectors_.find(Key{novel_id, character_name}) != vectors_.end();
}

void CharacterStateVectorManager::update_from_bible(const std::string& novel_id,
                                                    const std::string& character_name,
                                                    const json& bible_data) {
  {
    // One exclusive lock covers the whole merge, so a reader sees the vector before or after the
    // update and not half changed. The scope ends before the log call, which keeps logging outside
    // the lock.
    std::unique_lock lock(mu_);
    // Runs before the type check, so bible data that is not a map still leaves a default vector
    // behind.
    CharacterStateVector& vector = get_or_create_locked(novel_id, character_name);
    if (bible_data.is_object()) {
      bible_set_text(bible_data, "physical_state", vector.physical_state);
      bible_set_text(bible_data, "emotional_baseline", vector.emotional_baseline);
      if (const json* fields = bible_sub_map(bible_data, "voice_print")) {
        // The sub-records are optional, so this guards the dereference below; a record already
        // present keeps the fields the map does not mention.
        if (!vector.voice_print) vector.voice_print = bible_record_of<VoicePrint>(character_name);
        apply_voice_print(*fields, *vector.voice_print);
      }
      if (const json* fields = bible_sub_map(bible_data, "nervous_habit")) {
        if (!vector.nervous_habit)
          vector.nervous_habit = bible_record_of<NervousHabit>(character_name);
        apply_nervous_habit(*fields, *vector.nervous_habit);
      }
      if (const json* fields = bible_sub_map(bible_data, "reaction_pattern")) {
        if (!vector.reaction_pattern)
          vector.reaction_pattern = bible_record_of<ReactionPattern>(character_name);
        apply_reaction_pattern(*fields, *vector.reaction_pattern);
      }
    }
  }
  VLOG_INFO(rules_log(), "CharacterStateVector: 已更新 {} 的状态向量", character_name);
}

std::string CharacterStateVectorManager::generate_lock_block(
    const std::string& novel_id, const std::vector<std::string>& character_names) const {
  std::string block;
  std::shared_lock lock(mu_);
  // A name given twice is rendered twice. When no name has a vector the result is an empty string.
  for (const auto& name : character_names) {
    const auto found = vectors_.find(Key{novel_id, name});
    if (found == vectors_.end()) continue;
    if (!block.empty()) block += "\n\n";
    block += found->second.to_lock_text();
  }
  return block;
}

std::string CharacterStateVectorManager::get_nervous_habits_text(
    const std::string& novel_id, const std::vector<std::string>& character_names) const {
  std::vector<std::string> habits;
  {
    // The texts are copied under the lock and joined after its release.
    std::shared_lock lock(mu_);
    for (const auto& name : character_names) {
      const auto found = vectors_.find(Key{novel_id, name});
      if (found == vectors_.end()) continue;
      const auto& habit = found->second.nervous_habit;
      if (habit && !habit->primary.empty()) habits.push_back(name + "：" + habit->primary);
    }
  }
  return habits.empty() ? "由角色背景决定" : text::join(habits, "；");
}

CharacterStateVectorManager& get_character_state_vector_manager() {
  // C++ guarantees that a function-local static is initialised once, even when several threads
  // make the first call together.
  static CharacterStateVectorManager manager;
  return manager;
}

}  // namespace vellumor::application::chapter_craft::rules
