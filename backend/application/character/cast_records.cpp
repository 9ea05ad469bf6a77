/*
 * Turns the cast records of a chapter into ordered JSON and reads slot notes back from their
 * stored text. The `to_dict` methods nest: a plan renders its slots and candidates, and a slot
 * renders its notes. `CastSlotNotes::parse` goes the other way and falls back to the struct's
 * defaults field by field, so incomplete stored text still gives a usable record. The prompt locks
 * are joined here as well, and their JSON form carries both the separate tiers and the joined
 * text.
 */
#include "application/character/cast_records.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/unicode.h"

namespace vellumor::application::character {

using nlohmann::ordered_json;

namespace {

// A stored field counts when it is neither missing, null, "" nor an empty list.
bool cast_notes_has(const ordered_json& map, const char* key) {
  // This test must come first: `operator[]` on a const JSON object requires the key to exist.
  if (!map.contains(key)) return false;
  const ordered_json& value = map[key];
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Numbers and booleans count even when they are 0 or false, so a stored false is still read.
  return true;
}

// A value that is not a string becomes its JSON text, so 12 gives "12" and true gives "true".
std::string cast_notes_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Keeps the order and length of the array; a value that is not an array gives an empty list.
std::vector<std::string> cast_notes_list(const ordered_json& value) {
  std::vector<std::string> items;
  if (!value.is_array()) return items;
  for (const auto& item : value) items.push_back(cast_notes_text(item));
  return items;
}

}  // namespace

// The keys must stay the same as those `parse` reads, or a stored field would come back as its
// default. `ordered_json` keeps insertion order, so the order of these lines is also the order in
// the stored text.
ordered_json CastSlotNotes::to_dict() const {
  ordered_json map = ordered_json::object();
  map["source"] = source;
  map["scene_function"] = scene_function;
  map["dramatic_pressure"] = dramatic_pressure;
  map["knowledge_boundary"] = knowledge_boundary;
  map["allowed_change"] = allowed_change;
  map["forbidden_drift"] = forbidden_drift;
  map["new_character_policy"] = new_character_policy;
  map["needs_review"] = needs_review;
  map["risk_flags"] = risk_flags;
  return map;
}

std::string CastSlotNotes::to_json_text() const { return json_text::dump_unescaped(to_dict()); }

CastSlotNotes CastSlotNotes::parse(const std::optional<std::string>& stored) {
  CastSlotNotes notes;
  if (!stored || text::is_blank(*stored)) return notes;
  ordered_json map;
  try {
    map = ordered_json::parse(*stored);
  } catch (const nlohmann::json::exception&) {
    return notes;
  }
  // Valid JSON may still be a list or a number, which has no keys to look up.
  if (!map.is_object()) return notes;
  if (cast_notes_has(map, "source")) notes.source = cast_notes_text(map["source"]);
  if (cast_notes_has(map, "scene_function"))
    notes.scene_function = cast_notes_text(map["scene_function"]);
  if (cast_notes_has(map, "dramatic_pressure"))
    notes.dramatic_pressure = cast_notes_text(map["dramatic_pressure"]);
  if (cast_notes_has(map, "knowledge_boundary"))
    notes.knowledge_boundary = cast_notes_list(map["knowledge_boundary"]);
  if (cast_notes_has(map, "allowed_change"))
    notes.allowed_change = cast_notes_text(map["allowed_change"]);
  if (cast_notes_has(map, "forbidden_drift"))
    notes.forbidden_drift = cast_notes_list(map["forbidden_drift"]);
  if (cast_notes_has(map, "new_character_policy"))
    notes.new_character_policy = cast_notes_text(map["new_character_policy"]);
  if (cast_notes_has(map, "needs_review")) {
    const ordered_json& flag = map["needs_review"];
    // A number is true unless it is zero, so 1 gives true; a value that is neither boolean nor
    // number gives false.
    notes.needs_review =
        flag.is_boolean() ? flag.get<bool>() : (flag.is_number() && flag.get<double>() != 0.0);
  }
  if (cast_notes_has(map, "risk_flags")) notes.risk_flags = cast_notes_list(map["risk_flags"]);
  return notes;
}

ordered_json CastSlot::to_dict() const {
  ordered_json map = ordered_json::object();
  map["character_id"] = character_id;
  map["name"] = name;
  map["importance"] = importance;
  map["relation_type"] = relation_type;
  // The key is written even without an order, with null as its value.
  map["appearance_order"] =
      appearance_order ? ordered_json(*appearance_order) : ordered_json(nullptr);
  map["notes"] = notes.to_dict();
  map["is_new_suggestion"] = is_new_suggestion;
  return map;
}

ordered_json NewCharacterCandidate::to_dict() const {
  return ordered_json{{"name", name},
                      {"evidence", evidence},
                      {"narrative_function", narrative_function},
                      {"recommendation", recommendation},
                      {"confidence", confidence},
                      {"reason", reason}};
}

// Keeps candidate order and repeated names. `recommendation` is a `std::string`, so `==` compares
// the text, not pointers.
std::vector<std::string> ChapterCastPlan::new_character_hints() const {
  std::vector<std::string> hints;
  for (const auto& candidate : new_character_candidates) {
    if (candidate.recommendation == kPolicyEphemeral || candidate.recommendation == kPolicyCreate)
      hints.push_back(candidate.name);
  }
  return hints;
}

ordered_json ChapterCastPlan::to_dict() const {
  ordered_json slot_maps = ordered_json::array();
  for (const auto& slot : slots) slot_maps.push_back(slot.to_dict());
  ordered_json candidate_maps = ordered_json::array();
  for (const auto& candidate : new_character_candidates)
    candidate_maps.push_back(candidate.to_dict());
  ordered_json map = ordered_json::object();
  map["novel_id"] = novel_id;
  map["chapter_number"] = chapter_number;
  map["slots"] = std::move(slot_maps);
  map["new_character_candidates"] = std::move(candidate_maps);
  // Derived from the candidates on each call, so the hints follow any change to a recommendation.
  map["new_character_hints"] = new_character_hints();
  map["generated_context"] = generated_context;
  map["scheduling_log"] = scheduling_log;
  return map;
}

std::string CharacterContextLocks::combined() const {
  std::string out;
  const std::pair<const char*, const std::string*> tiers[] = {
      {kT0Heading, &t0}, {kT1Heading, &t1}, {kT2Heading, &t2}};
  for (const auto& [heading, tier] : tiers) {
    const std::string body = text::strip(*tier);
    if (body.empty()) continue;
    // The separator depends on text already written, not on the tier's position: with t0 blank, t1
    // "A" and t2 "B", the result starts directly with the T1 heading and has one empty line before
    // the T2 heading.
    if (!out.empty()) out += "\n\n";
    out += heading;
    out += "\n";
    out += body;
  }
  return out;
}

ordered_json CharacterContextLocks::to_dict() const {
  return ordered_json{{"t0", t0}, {"t1", t1}, {"t2", t2}, {"combined", combined()}};
}

}  // namespace vellumor::application::character
