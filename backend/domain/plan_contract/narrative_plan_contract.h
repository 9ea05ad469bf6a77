#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The plan-first contract of one chapter: what its micro beats say the chapter
// must anchor, require, change and promise, in one shape for the preflight
// check, validation and the prose prompt.
namespace vellumor::domain::plan {

struct ContractEntity {
  std::string kind{};
  std::string id{};     // the canonical id when known, else the label
  std::string label{};  // what the writer sees
  std::string role{};
  int beat_index = 0;  // the beat that named it, from 1
  bool bound = false;  // the reference carried a canonical id
  std::string source = "plan";

  // "kind:id", or "kind:label" without an id.
  std::string ref() const { return kind + ":" + (id.empty() ? label : id); }
  nlohmann::ordered_json to_dict() const;
  bool same_as(const ContractEntity& other) const {
    return kind == other.kind && id == other.id && label == other.label && role == other.role;
  }
};

struct StateRequirement {
  ContractEntity entity;
  std::string key;
  std::string must_be;
  int beat_index = 0;
};

struct StateChange {
  ContractEntity entity;
  std::string key;
  std::string from_value;
  std::string to_value;
  std::string event_type;
  int beat_index = 0;
  std::string evidence;
};

struct FactIntent {
  ContractEntity subject;
  std::string predicate;
  ContractEntity object;
  int beat_index = 0;
};

struct NarrativePlanContract {
  std::string novel_id;
  int chapter_number = 0;
  std::vector<ContractEntity> active_entities{};  // no duplicates
  std::vector<StateRequirement> state_requirements{};
  std::vector<StateChange> state_changes{};
  std::vector<FactIntent> fact_intents{};
  std::vector<std::string> forbidden_overrides{};
  std::vector<std::string> acceptance_evidence{};
  nlohmann::ordered_json text_promises =
      nlohmann::ordered_json::array();  // {beat_index, field, text}
  std::string source = "none";

  nlohmann::ordered_json to_dict() const;
};

// Trimmed, lower-cased and mapped through the kind aliases (人物 → char, ...).
std::string normalize_kind(std::string_view raw);

// A reference as text ("[[char:c7|林风]]", "location:x1", "林风") or as a map
// (entity/ref, kind, id, label/name). nullopt when it names nothing.
std::optional<ContractEntity> parse_entity_ref(const nlohmann::ordered_json& raw,
                                               std::string_view default_kind = "knowledge",
                                               std::string_view role = "", int beat_index = 0,
                                               std::string_view source = "plan");

// One contract from a chapter's micro beats (entries that are not maps are
// skipped but keep their number).
NarrativePlanContract normalize_micro_beats(std::string novel_id, int chapter_number,
                                            const nlohmann::ordered_json& micro_beats,
                                            std::string source = "micro_beats");

// The prompt's chapter-contract section; empty for chapter 0 or below. Renders
// at most 16 entities, 10 requirements, changes and facts, 8 overrides.
std::string build_plan_contract_section(const NarrativePlanContract& contract);

}  // namespace vellumor::domain::plan
