/*
 * Holds a story character's current state together with a log of the patches that changed it.
 * apply_trauma updates the live fields and appends a matching patch, and compute_mask either
 * reports the live fields or folds the log up to a given chapter. Other methods turn the live
 * state into prompt text or choose which profile text a chapter may show. Conversion from JSON
 * tolerates missing or mistyped parts in most places but refuses an unusable reveal chapter. The
 * log's order matters, because folding stops at the first patch that lies beyond the requested
 * chapter.
 */
#include "engine/core/character/character.h"

#include <stdexcept>

#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/text/unicode.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

// No value means no reveal chapter is set and passes. Chapters count from 1, so 0 and negative
// numbers throw.
void check_reveal_chapter(const std::optional<int>& reveal_chapter) {
  if (reveal_chapter && *reveal_chapter < 1) {
    throw std::invalid_argument("揭示章节须从第 1 章起（现为 " + std::to_string(*reveal_chapter) +
                                "），请修改后重试");
  }
}

Json text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

// The range check runs in the constructor, so both create and from_dict pass through it and no
// character can be constructed with a reveal chapter below 1.
Character::Character(domain::CharacterId character_id, std::string name,
                     std::optional<int> reveal_chapter)
    : character_id(std::move(character_id)), name(std::move(name)), reveal_chapter(reveal_chapter) {
  check_reveal_chapter(this->reveal_chapter);
}

Character Character::create(std::string name, std::string core_belief, std::string description) {
  Character character(domain::CharacterId::generate(), std::move(name));
  character.core_belief = std::move(core_belief);
  character.description = std::move(description);
  return character;
}

// Live state and log are changed together, and an empty argument leaves its part of both alone. A
// patch is logged even when nothing changed, so the event itself stays on record.
CharacterPatch Character::apply_trauma(int trigger_chapter, const std::string& trigger_event,
                                       const std::string& new_belief, const std::string& new_taboo,
                                       const std::optional<Wound>& new_wound,
                                       const Json& voice_change) {
  Json changes = Json::object();
  if (!new_belief.empty()) {
    changes["core_belief"] = new_belief;
    core_belief = new_belief;
  }
  if (!new_taboo.empty()) {
    // The log stores the one taboo added, as plain text and not as a list; compute_mask relies on
    // this when it appends the value to its own list.
    changes["moral_taboos"] = new_taboo;
    moral_taboos.push_back(new_taboo);
  }
  if (new_wound) {
    // Only the description enters the log. The wound's trigger and effect live in active_wounds
    // alone, so a mask folded from the log shows wounds with just a description.
    changes["active_wounds"] = new_wound->description;
    active_wounds.push_back(*new_wound);
  }
  if (voice_change.is_object() && !voice_change.empty()) {
    changes["voice_profile"] = voice_change;
    // Fields are set one at a time, so parts of the voice that the change does not mention keep
    // their values.
    for (const auto& [key, value] : voice_change.items()) voice_profile.set_field(key, value);
  }
  CharacterPatch patch{trigger_chapter, trigger_event, std::move(changes), ""};
  // The log takes a copy, so a caller may alter the returned patch without touching the history.
  evolution_patches.push_back(patch);
  return patch;
}

// Without a chapter the mask is the live state. With one, the patches up to and including that
// chapter are folded, and the results are laid over the live mask at the end.
Json Character::compute_mask(std::optional<int> up_to_chapter) const {
  Json wounds = Json::array();
  for (const auto& wound : active_wounds) wounds.push_back(wound.to_dict());
  Json mask = {{"name", name},
               {"core_belief", core_belief},
               {"moral_taboos", text_list(moral_taboos)},
               {"voice_profile", voice_profile.to_dict()},
               {"active_wounds", wounds}};
  if (!up_to_chapter) return mask;

  std::string folded_belief;
  Json folded_taboos = Json::array();
  Json folded_wounds = Json::array();
  // The fold starts from this fixed voice and not from the live one, which may already contain
  // changes made after the requested chapter.
  Json folded_voice = {{"style", "default"},
                       {"sentence_pattern", "mixed"},
                       {"punctuation", Json::array()},
                       {"metaphors", Json::array()}};
  // The log is walked in the order applied and stops at the first later
  // patch, so a patch of an earlier chapter stored after it is not folded.
  for (const auto& patch : evolution_patches) {
    // With patches stored for chapters 3, 8 and 5 and a limit of 6, chapter 3 is folded, 8 ends
    // the loop and 5 is never reached.
    if (patch.trigger_chapter > *up_to_chapter) break;
    const Json& changes = patch.changes;
    if (!changes.is_object()) continue;
    if (auto found = changes.find("core_belief"); found != changes.end()) {
      // Later patches overwrite earlier ones, so the last belief within the limit wins. A value
      // that is not a string is kept as its JSON text.
      folded_belief = found->is_string() ? found->get<std::string>() : found->dump();
    }
    if (auto found = changes.find("moral_taboos"); found != changes.end())
      folded_taboos.push_back(*found);
    if (auto found = changes.find("active_wounds"); found != changes.end()) {
      folded_wounds.push_back(Json{{"description", *found}});
    }
    if (auto found = changes.find("voice_profile"); found != changes.end() && found->is_object()) {
      for (const auto& [key, value] : found->items()) folded_voice[key] = value;
    }
  }
  // Belief, taboos and wounds replace the live values only if the fold found some, and they
  // replace rather than merge: live taboos A and B with only B logged give just B. The voice is
  // replaced in every case.
  if (!folded_belief.empty()) mask["core_belief"] = folded_belief;
  if (!folded_taboos.empty()) mask["moral_taboos"] = folded_taboos;
  mask["voice_profile"] = folded_voice;
  if (!folded_wounds.empty()) mask["active_wounds"] = folded_wounds;
  return mask;
}

// The chapter number appears only in the heading; the lines below it come from the live fields,
// not from a fold of the log. Wounds and taboos add no line when there are none.
std::string Character::to_t0_fact_lock(int chapter) const {
  std::vector<std::string> lines = {
      "[角色状态锁定 - " + name + "（第" + std::to_string(chapter) + "章当前阶段）]",
      "当前核心信念：" + core_belief,
      "当前语言指纹：" + voice_profile.to_t0_instruction(),
  };
  for (const auto& wound : active_wounds)
    lines.push_back("身上带着的旧伤：" + wound.to_t0_instruction());
  if (!moral_taboos.empty()) lines.push_back("绝对禁忌：" + text::join(moral_taboos, "、"));
  return text::join(lines, "\n");
}

// Despite the name, this returns the profile text to show. With reveal chapter 10, chapter 9 gets
// the public text alone and chapter 10 gets public and hidden joined by a newline. With no reveal
// chapter the hidden text shows at once. The description fills in when the chosen texts are empty,
// so before the reveal a hidden profile is not exposed by a missing public one.
std::string Character::is_profile_visible(int chapter) const {
  if (!reveal_chapter || chapter >= *reveal_chapter) {
    std::vector<std::string> parts;
    if (!public_profile.empty()) parts.push_back(public_profile);
    if (!hidden_profile.empty()) parts.push_back(hidden_profile);
    return parts.empty() ? description : text::join(parts, "\n");
  }
  return public_profile.empty() ? description : public_profile;
}

void Character::add_relationship(const Json& relationship) {
  for (const auto& existing : relationships) {
    // Equality covers the whole JSON value. In ordered_json key order counts too, so the same
    // pairs in a different order are taken as another relationship.
    if (existing == relationship) return;
  }
  relationships.push_back(relationship);
}

void Character::remove_relationship(const Json& relationship) {
  for (auto it = relationships.begin(); it != relationships.end(); ++it) {
    if (*it == relationship) {
      // erase invalidates the iterator, so the loop must end here. At most one match is removed,
      // and an unknown relationship changes nothing.
      relationships.erase(it);
      return;
    }
  }
}

Json Character::to_dict() const {
  Json wounds = Json::array();
  for (const auto& wound : active_wounds) wounds.push_back(wound.to_dict());
  Json patches = Json::array();
  for (const auto& patch : evolution_patches) {
    patches.push_back({{"trigger_chapter", patch.trigger_chapter},
                       {"trigger_event", patch.trigger_event},
                       {"changes", patch.changes}});
  }
  return {{"character_id", character_id.value()},
          {"name", name},
          {"core_belief", core_belief},
          {"moral_taboos", text_list(moral_taboos)},
          {"voice_profile", voice_profile.to_dict()},
          {"active_wounds", wounds},
          {"evolution_patches", patches},
          {"description", description},
          {"public_profile", public_profile},
          {"hidden_profile", hidden_profile},
          {"reveal_chapter", reveal_chapter ? Json(*reveal_chapter) : Json()},
          {"mental_state", mental_state},
          {"verbal_tic", verbal_tic},
          {"idle_behavior", idle_behavior},
          {"aliases", text_list(aliases)},
          {"role", role}};
}

Character Character::from_dict(const Json& data) {
  // Anything but an object is read as an empty one, so the lookups below need no further type test
  // on the source.
  const Json source = data.is_object() ? data : Json::object();
  std::optional<int> reveal_chapter;
  if (auto found = source.find("reveal_chapter"); found != source.end() && !found->is_null()) {
    // A JSON number is tried first, then text holding a number. A value that is neither throws
    // instead of being dropped, since losing it would make the hidden profile visible from the
    // start. Range is left to the constructor.
    reveal_chapter = json_numbers::whole_number(*found);
    if (!reveal_chapter && found->is_string())
      reveal_chapter = json_numbers::parse_whole_number(found->get<std::string>());
    if (!reveal_chapter) throw std::invalid_argument("reveal_chapter must be a whole number");
  }
  // A new id is generated only when the key is absent; otherwise the stored value is used.
  domain::CharacterId id(source.contains("character_id")
                             ? json_fields::field_text(source, "character_id")
                             : domain::CharacterId::generate().value());
  Character character(std::move(id), json_fields::field_text(source, "name"), reveal_chapter);
  character.core_belief = json_fields::field_text(source, "core_belief");
  character.moral_taboos = json_fields::field_texts(source, "moral_taboos");
  if (auto voice = source.find("voice_profile"); voice != source.end() && voice->is_object()) {
    // Only these keys are copied. Others in the stored voice are ignored, and absent ones keep the
    // profile's defaults.
    for (const char* key : {"style", "sentence_pattern", "punctuation", "metaphors", "catchphrases",
                            "speech_tempo"}) {
      if (auto value = voice->find(key); value != voice->end())
        character.voice_profile.set_field(key, *value);
    }
  }
  if (auto wounds = source.find("active_wounds"); wounds != source.end() && wounds->is_array()) {
    for (const auto& wound : *wounds) {
      if (!wound.is_object()) continue;
      character.active_wounds.push_back(Wound{json_fields::field_text(wound, "description"),
                                              json_fields::field_text(wound, "trigger"),
                                              json_fields::field_text(wound, "effect")});
    }
  }
  // Patches are restored as history and not replayed, because the live fields read above already
  // contain their effects. Replaying would add taboos and wounds a second time.
  if (auto patches = source.find("evolution_patches");
      patches != source.end() && patches->is_array()) {
    for (const auto& patch : *patches) {
      if (!patch.is_object()) continue;
      CharacterPatch restored;
      if (auto chapter = patch.find("trigger_chapter"); chapter != patch.end()) {
        // A chapter that is not a whole number becomes 0, which lies within any limit from 1 up,
        // so compute_mask folds that patch.
        restored.trigger_chapter = json_numbers::whole_number(*chapter).value_or(0);
      }
      restored.trigger_event = json_fields::field_text(patch, "trigger_event");
      if (auto changes = patch.find("changes"); changes != patch.end() && changes->is_object()) {
        restored.changes = *changes;
      }
      character.evolution_patches.push_back(std::move(restored));
    }
  }
  character.description = json_fields::field_text(source, "description");
  character.public_profile = json_fields::field_text(source, "public_profile");
  character.hidden_profile = json_fields::field_text(source, "hidden_profile");
  character.mental_state = json_fields::field_text(source, "mental_state", "NORMAL");
  character.verbal_tic = json_fields::field_text(source, "verbal_tic");
  character.idle_behavior = json_fields::field_text(source, "idle_behavior");
  character.aliases = json_fields::field_texts(source, "aliases");
  character.role = json_fields::field_text(source, "role");
  if (auto relationships = source.find("relationships");
      relationships != source.end() && relationships->is_array()) {
    // Items are appended directly, without the duplicate test of add_relationship, so repeated
    // entries in the data are kept.
    for (const auto& item : *relationships) character.relationships.push_back(item);
  }
  return character;
}

}  // namespace vellumor::engine
