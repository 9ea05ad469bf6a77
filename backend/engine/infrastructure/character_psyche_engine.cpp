/*
 * Loads, saves and changes characters, each stored as a base layer plus patches. A load looks in
 * the cache first, then reads the base layer and replays the stored patches through
 * Character::apply_trauma; masks, fact locks and new traumas all start from such a load. A save
 * goes the other way: base_layer_of takes patched taboos and beliefs out of the current state, and
 * the patches are written beside the result. The cache and the remembered base layers are filled
 * together under one mutex, which is not held during database work.
 */
#include "engine/infrastructure/character_psyche_engine.h"

#include <algorithm>
#include <stdexcept>

#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/json/json_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/kernel_character_rows.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

auto character_psyche_engine_log() {
  static auto instance = logging::get_logger("engine.character_psyche");
  return instance;
}

// The voice change a stored patch replays.
Json voice_change_of(const Json& changes) {
  // Anything but an object counts as no voice change, and the replay gets an empty object.
  auto found = changes.find("voice_profile");
  return found != changes.end() && found->is_object() ? *found : Json::object();
}

// The stored form of a patch's changes: a wound's trigger and effect travel
// beside its description, so a reload rebuilds the whole wound.
Json stored_changes(const CharacterPatch& patch, const Character& character) {
  Json changes = patch.changes.is_object() ? patch.changes : Json::object();
  auto wound = changes.find("active_wounds");
  if (wound == changes.end() || !wound->is_string()) return changes;
  const std::string description = wound->get<std::string>();
  // The patch names its wound by description, so the first held wound with the same text supplies
  // trigger and effect. Empty ones are left out, and without a match the changes stay as they
  // were.
  for (const auto& held : character.active_wounds) {
    if (held.description != description) continue;
    if (!held.trigger.empty()) changes["wound_trigger"] = held.trigger;
    if (!held.effect.empty()) changes["wound_effect"] = held.effect;
    break;
  }
  return changes;
}

}  // namespace

Json base_layer_of(const Character& character, const Json* known_base) {
  std::vector<std::string> taboos = character.moral_taboos;
  bool belief_patched = false;
  // Undoes the patches newest first. With taboos [lie, steal] and one patch that added steal, the
  // base keeps [lie], and the replay brings steal back. If steal stayed in, a reload would apply
  // the patch to a list that already holds it.
  for (auto patch = character.evolution_patches.rbegin();
       patch != character.evolution_patches.rend(); ++patch) {
    if (!patch->changes.is_object()) continue;
    if (patch->changes.contains("core_belief")) belief_patched = true;
    auto taboo = patch->changes.find("moral_taboos");
    if (taboo == patch->changes.end()) continue;
    const std::string added = taboo->is_string() ? taboo->get<std::string>() : taboo->dump();
    // The search runs from the back, so of equal taboos the latest goes: [a, b, a] less one a
    // becomes [a, b]. A taboo no longer in the list is passed over.
    auto last = std::find(taboos.rbegin(), taboos.rend(), added);
    // A reverse iterator's base() lies one past its element, so next() comes first to give erase
    // the element that was found.
    if (last != taboos.rend()) taboos.erase(std::next(last).base());
  }
  std::string belief = character.core_belief;
  // After a belief patch the character holds the new belief, so the earlier text has to come from
  // the known base. Without one, the current belief goes into the base layer.
  if (belief_patched && known_base != nullptr && known_base->is_object())
    belief = json_fields::field_text(*known_base, "core_belief");
  Json taboo_list = Json::array();
  for (const auto& taboo : taboos) taboo_list.push_back(taboo);
  const Json voice = character.voice_profile.to_dict();
  return {{"name", character.name},
          {"core_belief", belief},
          {"moral_taboos", taboo_list},
          {"voice_profile",
           {{"style", voice["style"]},
            {"sentence_pattern", voice["sentence_pattern"]},
            {"punctuation", voice["punctuation"]},
            {"metaphors", voice["metaphors"]}}},
          {"description", character.description},
          {"public_profile", character.public_profile},
          {"hidden_profile", character.hidden_profile}};
}

CharacterPsycheEngine::CharacterPsycheEngine(std::optional<ConnectionHandle> handle)
    : handle_(std::move(handle)) {}

void CharacterPsycheEngine::remember(const std::shared_ptr<Character>& character,
                                     const Json& base_layer) {
  // Both maps change under one lock, so a cached character and its base layer come from the same
  // load or save.
  std::lock_guard lock(mu_);
  cache_[character->character_id.value()] = character;
  base_layers_[character->character_id.value()] = base_layer;
}

std::shared_ptr<Character> CharacterPsycheEngine::read_character(
    persistence::SqliteConnection& connection, const std::string& character_id) {
  auto row = persistence::kernel_character_row(connection, character_id);
  if (!row) return nullptr;
  const std::string stored = json_fields::value_text((*row)["base_layer"]);
  // An empty column starts from an empty object; malformed text throws, which load_character logs
  // and turns into null.
  const Json base = stored.empty() ? Json::object() : Json::parse(stored);
  if (!base.is_object()) throw std::invalid_argument("base_layer is not a JSON object");

  // The name in the base layer wins; the row's own name serves only when that key is absent.
  auto character =
      std::make_shared<Character>(domain::CharacterId(character_id),
                                  base.contains("name") ? json_fields::field_text(base, "name")
                                                        : json_fields::value_text((*row)["name"]));
  character->core_belief = json_fields::field_text(base, "core_belief");
  character->description = json_fields::field_text(base, "description");
  character->public_profile = json_fields::field_text(base, "public_profile");
  character->hidden_profile = json_fields::field_text(base, "hidden_profile");
  if (auto taboos = base.find("moral_taboos"); taboos != base.end() && taboos->is_array()) {
    for (const auto& taboo : *taboos)
      character->moral_taboos.push_back(taboo.is_string() ? taboo.get<std::string>()
                                                          : taboo.dump());
  }
  if (auto voice = base.find("voice_profile"); voice != base.end() && voice->is_object()) {
    for (const auto& [key, value] : voice->items()) {
      // A field the voice profile refuses fails the whole load instead of being dropped.
      if (!character->voice_profile.set_field(key, value)) {
        throw std::invalid_argument("unexpected voice field '" + key + "' in base_layer");
      }
    }
  }

  // The base fields must be in place first: the replay applies each patch to the state built so
  // far, in the order of the rows.
  const auto patches = persistence::kernel_character_patches(connection, character_id);
  for (const auto& patch : patches) {
    const std::string text = json_fields::value_text(patch["changes"]);
    const Json changes = text.empty() ? Json::object() : Json::parse(text);
    if (!changes.is_object()) throw std::invalid_argument("patch changes are not a JSON object");
    std::optional<Wound> wound;
    const std::string wound_description = json_fields::field_text(changes, "active_wounds");
    // The description decides whether there is a wound; trigger and effect come from the extra
    // keys that stored_changes writes.
    if (!wound_description.empty()) {
      wound = Wound{wound_description, json_fields::field_text(changes, "wound_trigger"),
                    json_fields::field_text(changes, "wound_effect")};
    }
    // A chapter that is not a whole number replays as chapter 0.
    const int chapter = json_numbers::whole_number(patch["trigger_chapter"]).value_or(0);
    character->apply_trauma(chapter, json_fields::value_text(patch["trigger_event"]),
                            json_fields::field_text(changes, "core_belief"),
                            json_fields::field_text(changes, "moral_taboos"), wound,
                            voice_change_of(changes));
  }
  // Remembers the base as stored, not the replayed state, so a later save can still find the
  // belief from before the patches.
  remember(character, base);
  return character;
}

std::shared_ptr<Character> CharacterPsycheEngine::load_character(
    const std::string& character_id, persistence::SqliteConnection* held) {
  {
    // The lock must end with this block: read_character calls remember, which takes the same
    // non-recursive mutex. A hit returns the shared object itself, so a change made through one
    // pointer is seen by every holder.
    std::lock_guard lock(mu_);
    if (auto found = cache_.find(character_id); found != cache_.end()) return found->second;
  }
  if (!handle_) return nullptr;
  try {
    if (held != nullptr) return read_character(*held, character_id);
    auto connection = handle_->get_connection();
    return read_character(*connection, character_id);
  } catch (const std::exception& error) {
    VLOG_ERROR(character_psyche_engine_log(), "加载角色失败: {}, {}", character_id, error.what());
    return nullptr;
  }
}

bool CharacterPsycheEngine::save_character(const Character& character) {
  const std::string id = character.character_id.value();
  Json known;
  {
    // A character not yet loaded or saved here leaves `known` null, and base_layer_of then works
    // without a known base. The lookup has to come before remember replaces the entry.
    std::lock_guard lock(mu_);
    if (auto found = base_layers_.find(id); found != base_layers_.end()) known = found->second;
  }
  const Json base = base_layer_of(character, known.is_null() ? nullptr : &known);
  if (handle_) {
    try {
      auto connection = handle_->get_connection();
      persistence::save_kernel_character(*connection, id, character.name,
                                         json_text::dump_unescaped(base));
      for (const auto& patch : character.evolution_patches) {
        persistence::add_kernel_character_patch(
            *connection, id, patch.trigger_chapter, patch.trigger_event,
            json_text::dump_unescaped(stored_changes(patch, character)),
            patch.created_at.empty() ? nlohmann::json() : nlohmann::json(patch.created_at));
      }
      // One commit covers the character row and its patches. An exception before it leaves through
      // the catch, so this call changes neither the cache nor the remembered base layer.
      connection->commit();
    } catch (const std::exception& error) {
      VLOG_ERROR(character_psyche_engine_log(), "保存角色失败: {}", error.what());
      return false;
    }
  }
  // The cached object is the caller's state; a character loaded here and
  // changed in place is already that object.
  std::shared_ptr<Character> cached;
  {
    std::lock_guard lock(mu_);
    // Compares addresses, not ids: the cached object keeps its shared pointer, so its other
    // holders stay on the same state, while a different object with this id is copied and takes
    // its place. remember runs after this block because it locks mu_ too.
    if (auto found = cache_.find(id); found != cache_.end() && found->second.get() == &character)
      cached = found->second;
  }
  remember(cached ? cached : std::make_shared<Character>(character), base);
  return true;
}

std::optional<CharacterMask> CharacterPsycheEngine::compute_mask(const std::string& character_id,
                                                                 int chapter_number) {
  auto character = load_character(character_id);
  if (!character) return std::nullopt;
  CharacterMask mask =
      CharacterMask::from_character_dict(character->compute_mask(chapter_number), chapter_number);
  return mask;
}

std::optional<CharacterPatch> CharacterPsycheEngine::apply_trauma(
    const std::string& character_id, int trigger_chapter, const std::string& trigger_event,
    const std::string& new_belief, const std::string& new_taboo,
    const std::optional<Json>& new_wound, const Json& voice_change) {
  auto character = load_character(character_id);
  if (!character) return std::nullopt;
  std::optional<Wound> wound;
  if (new_wound) {
    // Size 3 together with the three keys means none is missing and none is extra. The check runs
    // before the trauma is applied, so a refused wound leaves the character unchanged.
    const bool exact = new_wound->is_object() && new_wound->size() == 3 &&
                       new_wound->contains("description") && new_wound->contains("trigger") &&
                       new_wound->contains("effect");
    if (!exact)
      throw std::invalid_argument("a wound needs exactly description, trigger and effect");
    wound = Wound{json_fields::field_text(*new_wound, "description"),
                  json_fields::field_text(*new_wound, "trigger"),
                  json_fields::field_text(*new_wound, "effect")};
  }
  // Changes the loaded object in place; when save_character finds that same address in the cache,
  // it keeps the object there.
  CharacterPatch patch = character->apply_trauma(trigger_chapter, trigger_event, new_belief,
                                                 new_taboo, wound, voice_change);
  save_character(*character);
  return patch;
}

std::optional<std::string> CharacterPsycheEngine::generate_t0_fact_lock(
    const std::string& character_id, int chapter_number, persistence::SqliteConnection* held) {
  auto character = load_character(character_id, held);
  if (!character) return std::nullopt;
  return character->to_t0_fact_lock(chapter_number);
}

}  // namespace vellumor::engine
