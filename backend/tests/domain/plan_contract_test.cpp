/*
 * Follows loosely written chapter beats on their way to a prompt section: references are parsed
 * into entities, the beats are merged into one contract, and the contract is rendered as text.
 * Parsing accepts several spellings and marks what has no usable id as unbound. Merging removes
 * repeats but keeps one entity under different roles, and only the rendering shortens long lists.
 */
#include <string>

#include <gtest/gtest.h>

#include "domain/plan_contract/narrative_plan_contract.h"

namespace vellumor::domain::plan {
namespace {

using Json = nlohmann::ordered_json;

TEST(PlanContractTest, EntityReferencesParse) {
  // A [[kind:id|label]] mark is found inside longer text, and a missing label falls back to the
  // id. Kind names are mapped, such as 人物 to char and location to loc. Text without a usable id,
  // such as "prop:", is kept whole as unbound knowledge.
  const struct {
    Json raw;
    const char* kind;
    const char* id;
    const char* label;
    bool bound;
  } rows[] = {
      {"见 [[char:c7|林风]] 于山门", "char", "c7", "林风", true},
      {"location:x1", "loc", "x1", "x1", true},
      {"Char:c7", "char", "c7", "c7", true},  // not the pattern (upper case), but the colon rule
      {"prop:", "knowledge", "prop:", "prop:", false},
      {"  林风 ", "knowledge", "林风", "林风", false},
      {"人物:c9|苏晚", "char", "c9", "苏晚", true},
      {Json{{"name", "苏晚"}}, "knowledge", "苏晚", "苏晚", false},
      {Json{{"kind", "道具"}, {"id", "p1"}}, "prop", "p1", "p1", true},
      {Json{{"entity", "[[prop:p2]]"}, {"role", "held"}}, "prop", "p2", "p2", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw.dump());
    const auto entity = parse_entity_ref(row.raw).value();
    EXPECT_EQ(entity.kind, row.kind);
    EXPECT_EQ(entity.id, row.id);
    EXPECT_EQ(entity.label, row.label);
    EXPECT_EQ(entity.bound, row.bound);
  }
  // Blank text and an empty object name nothing, so there is no entity at all rather than an
  // unbound one.
  EXPECT_FALSE(parse_entity_ref(" "));
  EXPECT_FALSE(parse_entity_ref(Json::object()));
  EXPECT_EQ(parse_entity_ref(Json{{"entity", "x"}, {"role", "held"}})->role, "held");
}

TEST(PlanContractTest, BeatsBecomeOneContractWithoutDuplicates) {
  // Gives seven entities: three with a role, prop:p1 once labelled 玉佩 in the requirement and once
  // bare in the change, then c7 and c1 from the fact.
  const Json beats = Json::array({
      {{"cast_refs", "林风"},
       {"active_entities", {"[[char:c7|林风]]"}},
       {"visible_action", " 拔剑 "}},
      "not a beat",
      {{"active_entities", {"[[char:c7|林风]]"}},
       {"cast_refs", {"[[char:c7|林风]]"}},
       {"state_requirements",
        {{{"entity", "[[prop:p1|玉佩]]"}, {"state_key", "state"}, {"value", "ACTIVE"}},
         {{"entity", "[[prop:p1|玉佩]]"}, {"key", "state"}}}},
       {"state_changes",
        {{{"entity", "prop:p1"}, {"key", "state"}, {"from", "ACTIVE"}, {"to", "DAMAGED"}}}},
       {"fact_intents",
        {{{"subject", "char:c7"}, {"predicate", "拜师"}, {"object", "char:c1|师父"}}}},
       {"forbidden_overrides", " 不得让林风死去 "}},
  });
  const auto contract = normalize_micro_beats("n1", 5, beats);
  // c7 active, 林风 actor, c7 actor, then the unroled entities of the requirement,
  // the change and the fact: the same character under another role is kept.
  ASSERT_EQ(contract.active_entities.size(), 7u);
  // Active entities come before the cast, although the first beat writes cast_refs first.
  EXPECT_EQ(contract.active_entities[0].ref(), "char:c7");
  EXPECT_EQ(contract.active_entities[0].beat_index, 1);  // the first mention keeps its beat
  EXPECT_EQ(contract.active_entities[1].role, "actor");
  EXPECT_FALSE(contract.active_entities[1].bound);
  EXPECT_EQ(contract.active_entities[2].ref(), "char:c7");
  // Beats are counted from 1 by their place in the array, so the text entry that is skipped still
  // uses up number 2.
  EXPECT_EQ(contract.active_entities[2].beat_index, 3);
  // The two spellings, state_key with a value and key without one, name the same state of the same
  // entity and merge into one requirement.
  EXPECT_EQ(contract.state_requirements.size(), 1u);
  EXPECT_EQ(contract.state_changes.at(0).from_value, "ACTIVE");
  EXPECT_EQ(contract.text_promises.at(0)["text"], "拔剑");
  EXPECT_EQ(contract.to_dict()["unbound_entity_count"], 1);

  const std::string section = build_plan_contract_section(contract);
  EXPECT_NE(section.find("【本章叙事合同】第 5 章"), std::string::npos);
  // A bare name in the cast is taken as a character, not as knowledge, and the missing id is
  // pointed out in the text.
  EXPECT_NE(section.find("   - 林风（char:林风）（待补ID） · actor"), std::string::npos);
  EXPECT_NE(section.find("   - p1（prop:p1）.state: ACTIVE -> DAMAGED"), std::string::npos);
  EXPECT_NE(section.find("   - c7（char:c7）—拜师→ 师父（char:c1）"), std::string::npos);
  // Chapter 0 is no real chapter, so the same beats give no section.
  EXPECT_EQ(build_plan_contract_section(normalize_micro_beats("n1", 0, beats)), "");
}

TEST(PlanContractTest, SectionShowsOnlyTheFirstItemsOfEachList) {
  Json beat = Json::object();
  for (int i = 0; i < 20; ++i) {
    const std::string ref = "[[clue:k" + std::to_string(i) + "]]";
    // The key does not exist on the first pass; indexing creates a null value, and push_back turns
    // that into an array.
    beat["active_entities"].push_back(ref);
    beat["state_requirements"].push_back({{"entity", ref}, {"key", "s"}, {"must_be", "v"}});
    beat["state_changes"].push_back({{"entity", ref}, {"key", "s"}, {"to", "w"}});
    beat["fact_intents"].push_back({{"subject", ref}, {"predicate", "p"}, {"object", ref}});
    beat["forbidden_overrides"].push_back("禁" + std::to_string(i));
  }
  const auto contract = normalize_micro_beats("n1", 3, Json::array({beat}));
  const std::string section = build_plan_contract_section(contract);
  // Counts the item lines directly below a heading and stops at the first line without the item
  // prefix, so items of the next list are not included.
  const auto lines_after = [&](const std::string& head) {
    std::size_t at = section.find(head + "\n"), count = 0;
    at = section.find('\n', at) + 1;
    while (at < section.size() && section.compare(at, 5, "   - ") == 0) {
      ++count;
      at = section.find('\n', at);
      if (at == std::string::npos) break;
      ++at;
    }
    return count;
  };
  // Twenty items went into each list, so these numbers are the limits of the section. The contract
  // itself keeps everything, as the last check shows.
  EXPECT_EQ(lines_after("必须锚定实体："), 16u);
  EXPECT_EQ(lines_after("状态前提："), 10u);
  EXPECT_EQ(lines_after("计划状态变化："), 10u);
  EXPECT_EQ(lines_after("计划关系事实："), 10u);
  EXPECT_EQ(lines_after("禁止覆盖："), 8u);
  EXPECT_EQ(contract.active_entities.size(), 40u);  // each clue as "active" and unroled
}

}  // namespace
}  // namespace vellumor::domain::plan
