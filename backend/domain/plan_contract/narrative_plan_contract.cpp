/*
 * Turns the loosely shaped JSON of a chapter's micro beats into a typed contract, then gives that
 * contract out as JSON or as a Chinese prompt section. References, written as text or as maps,
 * pass through one entity parser, which normalizes the kind and notes whether an id came with it.
 * The walk over the beats fills the contract's lists and collects the entities it meets, and a
 * last pass drops the duplicates among them. Incomplete items are left out without an error. Calls
 * share nothing but constant tables.
 */
#include "domain/plan_contract/narrative_plan_contract.h"

#include <array>
#include <map>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::domain::plan {
namespace {

using Json = nlohmann::ordered_json;

// Kinds recognised anywhere inside a text, compared byte for byte, so "CHAR:c7" is not found here
// and goes through the colon split in parse_text_ref() instead. "loc" and "location" may stand in
// either order, because a match also needs the colon right after the kind.
constexpr std::array<std::string_view, 10> kRefKinds = {
    "char",   "loc",   "location", "faction",  "prop",
    "system", "skill", "clue",     "evidence", "foreshadow"};

// Keys must be lower-case, since normalize_kind() lowers its text before the lookup. The lookup
// runs once and follows no chains, so each target has to be a final kind and not another key.
const std::map<std::string, std::string, std::less<>>& kind_aliases() {
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"character", "char"}, {"人物", "char"},
      {"location", "loc"},   {"地点", "loc"},
      {"item", "prop"},      {"道具", "prop"},
      {"系统", "system"},    {"规则", "system"},
      {"机制", "system"},    {"organization", "faction"},
      {"组织", "faction"},   {"势力", "faction"},
  };
  return kAliases;
}

// A non-empty text field of a map, or "".
std::string field(const Json& map, const char* key) {
  const auto found = map.find(key);
  // An absent key and an explicit null read the same, so callers test only for an empty string.
  if (found == map.end() || found->is_null()) return "";
  return json_fields::plain_text(*found);
}

// Earlier keys win, so the order of `keys` ranks the accepted spellings of a field; a key that is
// present but empty does not hide a later one.
std::string first_field(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = field(map, key);
    if (!value.empty()) return value;
  }
  return "";
}

struct RefMatch {
  std::string kind, id, label;
};

// Matches kind ":" id ("|" label)? ("]]")? at `at`; the id stops at "]", "|"
// or white space, the label at "]".
std::optional<RefMatch> match_ref_at(std::string_view text, std::size_t at) {
  for (std::string_view kind : kRefKinds) {
    // The size test comes before the index and keeps text[at + kind.size()] inside the text. `at`
    // may equal the size, when the text ends in "[[", and substr() allows that.
    if (text.substr(at, kind.size()) != kind || at + kind.size() >= text.size() ||
        text[at + kind.size()] != ':') {
      continue;
    }
    std::size_t cursor = at + kind.size() + 1;
    const std::size_t id_start = cursor;
    while (cursor < text.size()) {
      // Decoding whole code points lets white space outside ASCII end the id too. `cursor` moves
      // on only after the test, so the stopping character stays out of the id.
      std::size_t next = cursor;
      const char32_t c = text::decode_next(text, next);
      if (c == U']' || c == U'|' || text::is_space(c)) break;
      cursor = next;
    }
    if (cursor == id_start) continue;
    RefMatch match{std::string(kind), std::string(text.substr(id_start, cursor - id_start)), ""};
    // A label needs at least one character: "char:c7|" and "char:c7|]" both leave it empty, and
    // parse_text_ref() then shows the id. A label that is never closed runs to the end of the
    // text.
    if (cursor + 1 < text.size() && text[cursor] == '|' && text[cursor + 1] != ']') {
      const std::size_t end = text.find(']', cursor + 1);
      match.label = std::string(text.substr(
          cursor + 1, (end == std::string_view::npos ? text.size() : end) - cursor - 1));
    }
    return match;
  }
  return std::nullopt;
}

// The leftmost reference in `text`, an opening "[[" allowed.
std::optional<RefMatch> search_ref(std::string_view text) {
  // Stepping by bytes is enough, because the kinds are ASCII and cannot match inside a multi-byte
  // UTF-8 character. "见[[char:c7|林风]]" gives kind char, id c7 and label 林风.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 2, "[[") == 0) {
      if (auto match = match_ref_at(text, at + 2)) return match;
    }
    if (auto match = match_ref_at(text, at)) return match;
  }
  return std::nullopt;
}

// Tries three readings in turn: a known kind anywhere in the text, then a split at the first colon
// for aliases and other kinds, then the whole text as an unbound name. "item:k3|钥匙" takes the
// second and becomes kind prop, id k3, label 钥匙. "林风" with default kind char takes the third, with
// 林风 as both id and label.
std::optional<ContractEntity> parse_text_ref(const std::string& raw, std::string_view default_kind,
                                             std::string_view role, int beat_index,
                                             std::string_view source) {
  const std::string text = text::strip(raw);
  if (text.empty()) return std::nullopt;
  ContractEntity entity{
      .role = std::string(role), .beat_index = beat_index, .source = std::string(source)};
  if (const auto match = search_ref(text)) {
    // The matched kind can still be an alias: "location" becomes "loc" here.
    entity.kind = normalize_kind(match->kind);
    entity.id = text::strip(match->id);
    entity.label = text::strip(match->label);
    if (entity.label.empty()) entity.label = entity.id;
    entity.bound = true;
    return entity;
  }
  if (const auto colon = text.find(':'); colon != std::string::npos) {
    const std::string kind = normalize_kind(text.substr(0, colon));
    const std::string rest = text.substr(colon + 1);
    const auto bar = rest.find('|');
    const std::string id = text::strip(rest.substr(0, bar));
    const std::string label = bar == std::string::npos ? id : text::strip(rest.substr(bar + 1));
    // With one side empty, as in "faction:", the text falls through and is kept whole as an
    // unbound name.
    if (!kind.empty() && !id.empty()) {
      entity.kind = kind;
      entity.id = id;
      entity.label = label;
      entity.bound = true;
      return entity;
    }
  }
  entity.kind = normalize_kind(default_kind);
  entity.id = text;
  entity.label = text;
  return entity;
}

// A field that should be a list: a single value counts as one item.
Json items_of(const Json& beat, const char* key) {
  const auto found = beat.find(key);
  if (found == beat.end() || found->is_null()) return Json::array();
  return found->is_array() ? *found : Json::array({*found});
}

// Keeps repeats and the order of mention; normalize_micro_beats() removes the duplicates once all
// beats are read.
void remember(std::vector<ContractEntity>& seen, const ContractEntity& entity) {
  seen.push_back(entity);
}

}  // namespace

// A kind without an alias comes back trimmed and lower-cased, not refused, so callers can receive
// kinds that no table here lists.
std::string normalize_kind(std::string_view raw) {
  const std::string kind = text::to_lower(text::strip(raw));
  const auto alias = kind_aliases().find(kind);
  return alias == kind_aliases().end() ? kind : alias->second;
}

// A map is read from the inside out: a nested entity or ref is parsed first, by recursion, with
// this map's kind and role as defaults that an inner map may override. The map's own id and label
// count only when nothing nested names an entity. {"entity": "林风", "kind": "char", "role": "ally"}
// gives an unbound char with the role ally.
std::optional<ContractEntity> parse_entity_ref(const Json& raw, std::string_view default_kind,
                                               std::string_view role, int beat_index,
                                               std::string_view source) {
  if (!raw.is_object()) {
    return parse_text_ref(raw.is_null() ? "" : json_fields::plain_text(raw), default_kind, role,
                          beat_index, source);
  }
  const std::string map_kind = field(raw, "kind");
  const std::string map_role = field(raw, "role");
  const std::string effective_role = map_role.empty() ? std::string(role) : map_role;
  const std::string nested = first_field(raw, {"entity", "ref"});
  if (!nested.empty()) {
    // A non-empty `nested` means that "ref" exists whenever "entity" is empty. The const
    // operator[] relies on this, as it must not be given a missing key.
    const Json inner =
        raw.contains("entity") && !field(raw, "entity").empty() ? raw["entity"] : raw["ref"];
    if (auto entity =
            parse_entity_ref(inner, map_kind.empty() ? default_kind : std::string_view(map_kind),
                             effective_role, beat_index, source)) {
      return entity;
    }
  }
  const std::string kind = normalize_kind(first_field(raw, {"kind", "entity_kind"}).empty()
                                              ? std::string(default_kind)
                                              : first_field(raw, {"kind", "entity_kind"}));
  const std::string id = text::strip(first_field(raw, {"id", "entity_id"}));
  std::string label = text::strip(first_field(raw, {"label", "name", "entity_label"}));
  // An id alone also serves as the label. A name alone serves as the id below but leaves the
  // entity unbound: {"name": "林风"} gets id 林风 and bound false.
  if (label.empty()) label = id;
  if (id.empty() && label.empty()) return std::nullopt;
  return ContractEntity{.kind = kind,
                        .id = id.empty() ? label : id,
                        .label = label.empty() ? id : label,
                        .role = effective_role,
                        .beat_index = beat_index,
                        .bound = !id.empty(),
                        .source = std::string(source)};
}

// Input that is no array gives a contract that still carries novel, chapter and source but has
// empty lists. Within a beat, entities are gathered from the active list, the legacy lists,
// requirements, changes and facts, in that order; overrides, evidence and promises add only text.
NarrativePlanContract normalize_micro_beats(std::string novel_id, int chapter_number,
                                            const Json& micro_beats, std::string source) {
  NarrativePlanContract contract{.novel_id = std::move(novel_id), .chapter_number = chapter_number};
  contract.source = std::move(source);
  std::vector<ContractEntity> seen;
  const Json beats = micro_beats.is_array() ? micro_beats : Json::array();
  int number = 0;
  for (const Json& beat : beats) {
    // Counting comes before the type test, so in a list of one plain text and one map the map is
    // beat 2.
    ++number;
    if (!beat.is_object()) continue;
    for (const Json& ref : items_of(beat, "active_entities")) {
      if (auto e = parse_entity_ref(ref, "knowledge", "active", number)) remember(seen, *e);
    }
    // Each legacy list supplies the default kind and role that a bare name lacks: "林风" in
    // cast_refs becomes a char with the role actor. The source "legacy_ref" keeps these apart from
    // the "plan" entities.
    const struct {
      const char* field;
      const char* kind;
      const char* role;
    } legacy[] = {{"cast_refs", "char", "actor"},
                  {"location_refs", "loc", "setting"},
                  {"prop_refs", "prop", "prop"},
                  {"knowledge_refs", "clue", "knowledge"}};
    for (const auto& list : legacy) {
      for (const Json& ref : items_of(beat, list.field)) {
        if (auto e = parse_entity_ref(ref, list.kind, list.role, number, "legacy_ref"))
          remember(seen, *e);
      }
    }
    for (const Json& item : items_of(beat, "state_requirements")) {
      // value() throws on anything but an object, so this test must stay ahead of it. A missing
      // entity becomes null, which parses to nullopt and drops the item below.
      if (!item.is_object()) continue;
      const auto entity = parse_entity_ref(item.value("entity", Json()), "knowledge", "", number);
      const std::string key = text::strip(first_field(item, {"key", "state_key"}));
      const std::string must_be = text::strip(first_field(item, {"must_be", "value"}));
      // A dropped requirement also keeps its entity out of `seen`, so it leaves no trace in the
      // contract.
      if (!entity || key.empty() || must_be.empty()) continue;
      contract.state_requirements.push_back({*entity, key, must_be, number});
      remember(seen, *entity);
    }
    for (const Json& item : items_of(beat, "state_changes")) {
      if (!item.is_object()) continue;
      const auto entity = parse_entity_ref(item.value("entity", Json()), "knowledge", "", number);
      const std::string key = text::strip(first_field(item, {"key", "state_key"}));
      const std::string to = text::strip(first_field(item, {"to", "to_value", "value"}));
      if (!entity || key.empty() || to.empty()) continue;
      // Only the entity, key and new value decide whether a change is kept; the old value, event
      // type and evidence may be empty.
      contract.state_changes.push_back(
          {*entity, key, text::strip(first_field(item, {"from", "from_value"})), to,
           text::strip(field(item, "event_type")), number, text::strip(field(item, "evidence"))});
      remember(seen, *entity);
    }
    for (const Json& item : items_of(beat, "fact_intents")) {
      if (!item.is_object()) continue;
      const auto subject = parse_entity_ref(item.value("subject", Json()), "knowledge", "", number);
      const auto object = parse_entity_ref(item.value("object", Json()), "knowledge", "", number);
      const std::string predicate = text::strip(field(item, "predicate"));
      // A fact needs both ends and a predicate. Both ends then count as entities of the chapter,
      // even if no other list names them.
      if (!subject || !object || predicate.empty()) continue;
      contract.fact_intents.push_back({*subject, predicate, *object, number});
      remember(seen, *subject);
      remember(seen, *object);
    }
    for (const Json& item : items_of(beat, "forbidden_overrides")) {
      if (std::string t = text::strip(json_fields::plain_text(item)); !t.empty())
        contract.forbidden_overrides.push_back(t);
    }
    for (const Json& item : items_of(beat, "acceptance_evidence")) {
      if (std::string t = text::strip(json_fields::plain_text(item)); !t.empty())
        contract.acceptance_evidence.push_back(t);
    }
    for (const char* key :
         {"visible_action", "active_action", "delta", "conflict", "handoff_to_next"}) {
      if (std::string t = text::strip(field(beat, key)); !t.empty()) {
        contract.text_promises.push_back({{"beat_index", number}, {"field", key}, {"text", t}});
      }
    }
  }
  // The first mention wins and keeps its beat_index, bound and source, which same_as() does not
  // compare. The role does count: char:c7 as active in beats 1 and 3 is one entry with beat 1,
  // while the same character as actor is a second entry.
  for (const auto& entity : seen) {
    bool duplicate = false;
    for (const auto& kept : contract.active_entities) duplicate = duplicate || kept.same_as(entity);
    if (!duplicate) contract.active_entities.push_back(entity);
  }
  return contract;
}

Json ContractEntity::to_dict() const {
  return {{"kind", kind},
          {"id", id},
          {"label", label},
          {"role", role},
          {"beat_index", beat_index},
          {"bound", bound},
          {"source", source}};
}

// The counts cover the full entity list, not just the part that the prompt section shows, and
// bound plus unbound gives the total.
Json NarrativePlanContract::to_dict() const {
  Json entities = Json::array(), requirements = Json::array(), changes = Json::array(),
       facts = Json::array();
  int bound = 0;
  for (const auto& e : active_entities) {
    entities.push_back(e.to_dict());
    bound += e.bound ? 1 : 0;
  }
  for (const auto& r : state_requirements) {
    requirements.push_back({{"entity", r.entity.to_dict()},
                            {"key", r.key},
                            {"must_be", r.must_be},
                            {"beat_index", r.beat_index}});
  }
  for (const auto& c : state_changes) {
    changes.push_back({{"entity", c.entity.to_dict()},
                       {"key", c.key},
                       {"from_value", c.from_value},
                       {"to_value", c.to_value},
                       {"event_type", c.event_type},
                       {"beat_index", c.beat_index},
                       {"evidence", c.evidence}});
  }
  for (const auto& f : fact_intents) {
    facts.push_back({{"subject", f.subject.to_dict()},
                     {"predicate", f.predicate},
                     {"object", f.object.to_dict()},
                     {"beat_index", f.beat_index}});
  }
  return {{"novel_id", novel_id},
          {"chapter_number", chapter_number},
          {"active_entities", entities},
          {"state_requirements", requirements},
          {"state_changes", changes},
          {"fact_intents", facts},
          {"forbidden_overrides", forbidden_overrides},
          {"acceptance_evidence", acceptance_evidence},
          {"text_promises", text_promises},
          {"source", source},
          {"active_entity_count", active_entities.size()},
          {"bound_entity_count", bound},
          {"unbound_entity_count", static_cast<int>(active_entities.size()) - bound}};
}

// A heading is added only when its list has entries, so a contract with empty lists gives the
// title line alone. Acceptance evidence and text promises are not rendered; they are available
// from the contract and to_dict().
std::string build_plan_contract_section(const NarrativePlanContract& c) {
  if (c.chapter_number <= 0) return "";
  std::vector<std::string> lines = {"【本章叙事合同】第 " + std::to_string(c.chapter_number) +
                                    " 章"};
  // Keeps the loops within shorter lists: 3 items with a limit of 10 give 3.
  const auto first = [](const auto& items, std::size_t limit) {
    return std::min(items.size(), limit);
  };
  if (!c.active_entities.empty()) {
    lines.push_back("必须锚定实体：");
    for (std::size_t i = 0; i < first(c.active_entities, 16); ++i) {
      const auto& e = c.active_entities[i];
      // An empty role prints as active, and an unbound entity gets an extra mark after its
      // reference. A bound one reads "林风（char:c7） · active".
      lines.push_back("   - " + e.label + "（" + e.kind + ":" + e.id + "）" +
                      (e.bound ? "" : "（待补ID）") + " · " + (e.role.empty() ? "active" : e.role));
    }
  }
  if (!c.state_requirements.empty()) {
    lines.push_back("状态前提：");
    for (std::size_t i = 0; i < first(c.state_requirements, 10); ++i) {
      const auto& r = c.state_requirements[i];
      lines.push_back("   - " + r.entity.label + "（" + r.entity.ref() + "）." + r.key +
                      " 必须为 " + r.must_be);
    }
  }
  if (!c.state_changes.empty()) {
    lines.push_back("计划状态变化：");
    for (std::size_t i = 0; i < first(c.state_changes, 10); ++i) {
      const auto& s = c.state_changes[i];
      // The arrow appears only with a known old value: "受伤 -> 痊愈", else just "痊愈".
      lines.push_back("   - " + s.entity.label + "（" + s.entity.ref() + "）." + s.key + ": " +
                      (s.from_value.empty() ? "" : s.from_value + " -> ") + s.to_value);
    }
  }
  if (!c.fact_intents.empty()) {
    lines.push_back("计划关系事实：");
    for (std::size_t i = 0; i < first(c.fact_intents, 10); ++i) {
      const auto& f = c.fact_intents[i];
      lines.push_back("   - " + f.subject.label + "（" + f.subject.ref() + "）—" + f.predicate +
                      "→ " + f.object.label + "（" + f.object.ref() + "）");
    }
  }
  if (!c.forbidden_overrides.empty()) {
    lines.push_back("禁止覆盖：");
    for (std::size_t i = 0; i < first(c.forbidden_overrides, 8); ++i)
      lines.push_back("   - " + c.forbidden_overrides[i]);
  }
  return text::join(lines, "\n");
}

}  // namespace vellumor::domain::plan
