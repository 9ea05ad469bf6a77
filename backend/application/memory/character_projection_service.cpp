/*
 * Builds a character's projection by merging the unified character record, the character state,
 * memory atoms, relationship triples and narrative debts into one JSON map, then compiling its
 * context locks. The public methods differ in whether they accept a stored copy and whether they
 * write; the work itself is in rebuild_data, whose storing mode decides if the memory store is
 * changed. Sources read later rely on the name settled early on, and the locks are compiled last
 * from the finished map.
 */
#include "application/memory/character_projection_service.h"

#include <algorithm>

#include "common/json/json_fields.h"
#include "domain/cast/unified_character.h"
#include "domain/causality/narrative_debt.h"
#include "domain/character_state/character_state.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application::memory {

using domain::memory::MemoryAtom;
using nlohmann::ordered_json;

namespace {

// A function-local static, so the logger is created on first use.
auto& projection_log() {
  static auto logger = logging::get_logger("memory.projection");
  return logger;
}

// Goes through text to turn the atom's payload into an ordered_json, which gives an independent
// copy that the caller may move or change.
ordered_json projection_payload(const MemoryAtom& atom) {
  return ordered_json::parse(atom.payload.dump());
}

// A missing or non-numeric chapter, such as the string "3", counts as 0, which places the entry
// before all positive chapters when sorting.
int projection_chapter_of(const ordered_json& payload) {
  const ordered_json chapter =
      payload.is_object() ? payload.value("chapter", ordered_json()) : ordered_json();
  return chapter.is_number() ? chapter.get<int>() : 0;
}

}  // namespace

// `memory` must not be null, since it is dereferenced here for the importer. The other stores are
// checked before use and may be null, in which case their part of the projection stays empty or
// falls back.
CharacterProjectionServiceImpl::CharacterProjectionServiceImpl(Collaborators collaborators)
    : c_(collaborators), importer_(*collaborators.memory) {}

ordered_json CharacterProjectionServiceImpl::get_projection(const std::string& novel_id,
                                                            const std::string& character_id,
                                                            bool rebuild) {
  if (!rebuild) {
    // A stored projection is returned as saved, with no check for newer sources; callers that need
    // current data pass `rebuild`. When nothing is stored, the call builds and saves one, so even
    // a plain get can write.
    if (auto stored = c_.memory->get_projection(novel_id, character_id, "character"))
      return ordered_json::parse(stored->data.dump());
  }
  return rebuild_data(novel_id, character_id, Storing::kStore);
}

ordered_json CharacterProjectionServiceImpl::read_projection(const std::string& novel_id,
                                                             const std::string& character_id) {
  // Computes from the sources each time and ignores a stored projection.
  return rebuild_data(novel_id, character_id, Storing::kReadOnly);
}

domain::memory::MemoryProjection CharacterProjectionServiceImpl::rebuild_projection(
    const std::string& novel_id, const std::string& character_id) {
  // The built map is dropped and the saved record read back, so the caller gets the projection as
  // the store holds it. If that read finds nothing, an empty projection is returned.
  rebuild_data(novel_id, character_id, Storing::kStore);
  auto stored = c_.memory->get_projection(novel_id, character_id, "character");
  return stored ? *stored : domain::memory::MemoryProjection{};
}

ordered_json CharacterProjectionServiceImpl::rebuild_data(const std::string& novel_id,
                                                          const std::string& character_id,
                                                          Storing storing) {
  const bool store = storing == Storing::kStore;
  std::optional<domain::unified::Character> character;
  // A character belonging to another novel is treated as not found, so its data cannot enter this
  // projection. A failed read is logged and the build goes on without the character.
  if (c_.unified_characters != nullptr && !character_id.empty()) {
    try {
      auto found = c_.unified_characters->get(domain::CharacterId(character_id));
      if (found && found->novel_id == novel_id) character = std::move(found);
    } catch (const std::exception& error) {
      VLOG_DEBUG(projection_log(), "unified character read failed novel={}: {}", novel_id,
                 error.what());
    }
  }
  // Falls back to the id when there is no character or its name is empty. The later comparisons of
  // `name` with `character_id` depend on this.
  const std::string name = character && !character->name.empty() ? character->name : character_id;
  if (store) c_.memory->ensure_entity(novel_id, character_id, "character", name, {});

  std::optional<domain::CharacterState> state;
  // Not guarded by a try, unlike the character, triple and debt reads: an exception here ends the
  // build.
  if (c_.character_states != nullptr) state = c_.character_states->get(character_id, novel_id);
  std::vector<MemoryAtom> atoms;
  if (store) {
    // The state is imported before the atoms are read, so that the atoms it produces are part of
    // the list.
    if (state) importer_.import_character_state(novel_id, character_id, *state, name);
    atoms = c_.memory->atoms_with_status(novel_id, character_id, {"confirmed", "candidate"});
  } else {
    // The read-only path reaches its list without writing: it reads the atoms, merges the state in
    // memory, and filters last, so that merged atoms pass the same status test as stored ones.
    atoms = c_.memory->atoms_with_status(novel_id, character_id, {});
    if (state)
      atoms = importer_.with_character_state(novel_id, character_id, *state, std::move(atoms));
    std::erase_if(atoms, [](const MemoryAtom& atom) {
      return atom.status != "confirmed" && atom.status != "candidate";
    });
  }

  std::vector<MemoryAtom> confirmed, candidates, evidence;
  for (auto& atom : atoms) {
    // The copy for the evidence must come before the move below, which may leave the atom empty.
    // The evidence is thus the first 12 atoms in list order, confirmed and candidate alike.
    if (evidence.size() < 12) evidence.push_back(atom);
    (atom.status == "confirmed" ? confirmed : candidates).push_back(std::move(atom));
  }

  std::string summary;
  bool from_atom = false;
  for (const auto& atom : confirmed) {
    if (atom.memory_type != "state") continue;
    const ordered_json payload = projection_payload(atom);
    summary = json_fields::field_text(payload, "summary");
    if (summary.empty()) summary = json_fields::field_text(payload, "mental_state");
    // The first confirmed state atom settles the summary even if both its texts are empty; the
    // state and character below are consulted only when there is no such atom.
    from_atom = true;
    break;
  }
  if (!from_atom) {
    if (state) {
      summary = state->current_state_summary;
    } else if (character) {
      summary = character->mental_state;
    }
  }

  ordered_json voice = ordered_json::object();
  // Only non-empty fields are written, so a character without voice data leaves an empty object
  // and the compiler skips its voice parts.
  if (character) {
    if (!character->voice_style.empty()) voice["style"] = character->voice_style;
    if (!character->sentence_pattern.empty())
      voice["sentence_pattern"] = character->sentence_pattern;
    if (!character->speech_tempo.empty()) voice["speech_tempo"] = character->speech_tempo;
    if (!character->verbal_tic.empty()) {
      ordered_json catchphrases = voice.value("catchphrases", ordered_json::array());
      if (std::find(catchphrases.begin(), catchphrases.end(),
                    ordered_json(character->verbal_tic)) == catchphrases.end())
        catchphrases.push_back(character->verbal_tic);
      voice["catchphrases"] = std::move(catchphrases);
    }
    if (!character->idle_behavior.empty()) voice["idle_behavior"] = character->idle_behavior;
  }

  ordered_json relationships = ordered_json::array();
  if (c_.triples != nullptr) {
    try {
      // Triples may name the character by id or by name, so both are searched; the name is left
      // out when it is just the id again.
      std::vector<std::string> keys{character_id};
      if (name != character_id) keys.push_back(name);
      for (const auto& triple : c_.triples->get_by_entity_ids_sync(novel_id, keys)) {
        if (relationships.size() >= 20) break;
        relationships.push_back(ordered_json{{"subject", triple.subject_id},
                                             {"predicate", triple.predicate},
                                             {"object", triple.object_id},
                                             {"description", triple.description.value_or("")},
                                             {"confidence", triple.confidence}});
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(projection_log(), "projection triples read failed novel={}: {}", novel_id,
                 error.what());
      // Drops rows gathered before the failure, so the list is either complete up to its limit or
      // empty.
      relationships = ordered_json::array();
    }
  }

  ordered_json debts = ordered_json::array();
  if (c_.debts != nullptr) {
    try {
      std::vector<domain::NarrativeDebt> found = c_.debts->get_by_entity(novel_id, character_id);
      // Without this test a character known only by its id would have its debts listed twice. The
      // limit of 10 covers both searches together: 7 debts by id and 6 by name give those 7 and
      // the first 3 of the others.
      if (name != character_id) {
        for (auto& debt : c_.debts->get_by_entity(novel_id, name)) found.push_back(std::move(debt));
      }
      for (std::size_t i = 0; i < found.size() && i < 10; ++i) debts.push_back(found[i].to_dict());
    } catch (const std::exception& error) {
      VLOG_DEBUG(projection_log(), "projection debts read failed novel={}: {}", novel_id,
                 error.what());
      debts = ordered_json::array();
    }
  }

  ordered_json constitution = ordered_json::object();
  if (character) {
    ordered_json wounds = ordered_json::array();
    for (const auto& wound : character->active_wounds) wounds.push_back(ordered_json(wound));
    // Filled only when the character was found; otherwise it stays an empty object. An empty
    // public profile is replaced by the description, and an unset reveal chapter becomes JSON
    // null.
    constitution = ordered_json{
        {"public_profile",
         character->public_profile.empty() ? character->description : character->public_profile},
        {"hidden_profile", character->hidden_profile},
        {"reveal_chapter",
         character->reveal_chapter ? ordered_json(*character->reveal_chapter) : ordered_json()},
        {"core_belief", character->core_belief},
        {"moral_taboos", character->moral_taboos},
        {"active_wounds", std::move(wounds)}};
  }

  // Takes the first `limit` payloads of one type in the order the atoms were read. Candidates are
  // not searched, so unconfirmed scars and motivations do not reach the compiled lines.
  const auto payloads_of = [&](const char* memory_type, std::size_t limit) {
    ordered_json list = ordered_json::array();
    for (const auto& atom : confirmed) {
      if (list.size() >= limit) break;
      if (atom.memory_type == memory_type) list.push_back(projection_payload(atom));
    }
    return list;
  };
  std::vector<ordered_json> emotions;
  for (const auto& atom : confirmed) {
    if (atom.memory_type == "emotion") emotions.push_back(projection_payload(atom));
  }
  // The stable sort keeps emotions of the same chapter in the order they were read.
  std::stable_sort(emotions.begin(), emotions.end(),
                   [](const ordered_json& a, const ordered_json& b) {
                     return projection_chapter_of(a) < projection_chapter_of(b);
                   });
  ordered_json arc = ordered_json::array();
  // Keeps the latest 12: with 15 emotions the loop starts at 3. The size test is needed because
  // the subtraction is unsigned, and 5 - 12 would wrap to a huge index and leave the arc empty.
  for (std::size_t i = emotions.size() > 12 ? emotions.size() - 12 : 0; i < emotions.size(); ++i)
    arc.push_back(emotions[i]);
  ordered_json evidence_maps = ordered_json::array();
  for (const auto& atom : evidence) evidence_maps.push_back(atom_to_map(atom));
  ordered_json candidate_maps = ordered_json::array();
  for (std::size_t i = 0; i < candidates.size() && i < 20; ++i)
    candidate_maps.push_back(atom_to_map(candidates[i]));

  // ordered_json keeps insertion order, so the assignments below also fix the order of keys in the
  // result.
  ordered_json data = ordered_json::object();
  data["novel_id"] = novel_id;
  data["entity_id"] = character_id;
  data["character_id"] = character_id;
  data["name"] = name;
  data["constitution"] = std::move(constitution);
  data["current_state"] =
      ordered_json{{"summary", summary},
                   {"reason", character ? character->mental_state_reason : ""},
                   {"last_updated_chapter", state ? state->last_updated_chapter : 0}};
  data["active_scars"] = payloads_of("scar", 8);
  data["active_motivations"] = payloads_of("motivation", 8);
  data["emotional_arc"] = std::move(arc);
  data["relationships"] = std::move(relationships);
  data["knowledge_boundary"] =
      ordered_json{{"known", ordered_json::array()}, {"unknown", ordered_json::array()}};
  data["voice_fingerprint"] = std::move(voice);
  data["arc_debts"] = std::move(debts);
  data["recent_evidence"] = std::move(evidence_maps);
  data["candidate_memories"] = std::move(candidate_maps);
  // Must follow the assignments above, because the compiler reads the name, constitution, state,
  // scars, motivations, relationships and voice from `data`; a field set later would be missing
  // from the locks.
  data["context_locks"] = compiler_.compile(data);

  // The read-only path ends here, before anything is saved.
  if (!store) return data;
  domain::memory::MemoryProjection projection;
  projection.novel_id = novel_id;
  projection.entity_id = character_id;
  // nlohmann::json sorts object keys, so the saved copy does not keep the insertion order that the
  // returned map has. Code that reads projections should look fields up by key.
  projection.data = nlohmann::json::parse(data.dump());
  c_.memory->save_projection(projection);
  return data;
}

}  // namespace vellumor::application::memory
