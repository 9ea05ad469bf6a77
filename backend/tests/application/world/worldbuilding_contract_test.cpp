// The worldbuilding contract file and the rules derived from it: prose of
// model values, the complete-dimension gate and the prompt's field text.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "application/world/worldbuilding_contract.h"
#include "support/temp_dir.h"

namespace vellumor::application::world {
namespace {

using Json = nlohmann::ordered_json;

// Loaded on first use and shared by the tests of this file, which only read it. A file that cannot
// be loaded throws inside the test that asks first.
const WorldbuildingContract& contract() {
  static const WorldbuildingContract loaded =
      load_worldbuilding_contract(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                  "shared" / "taxonomy" / "worldbuilding_contract_cn_v1.yaml");
  return loaded;
}

// The count is in units, not bytes, so repeat of one Chinese character gives a text of exactly
// that many characters.
std::string repeat(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

// Pins the order as well as the content, because the keys are joined in the order the file lists
// them. A reordered dimension fails here even if nothing is missing.
TEST(WorldbuildingContractTest, DeliveredFileHasFiveDimensionsAndSixteenFields) {
  std::string keys;
  std::size_t fields = 0;
  for (const auto& dimension : contract().dimensions) {
    keys += dimension.key + ":" + dimension.label + " ";
    fields += dimension.fields.size();
  }
  EXPECT_EQ(keys,
            "core_rules:核心法则 geography:地理生态 society:社会结构 culture:历史文化 "
            "daily_life:沉浸感细节 ");
  EXPECT_EQ(fields, 16u);
  EXPECT_EQ(schema_field_order("geography", contract()),
            (std::vector<std::string>{"terrain", "climate", "resources", "ecology"}));
}

TEST(WorldbuildingContractTest, MissingOrBrokenFileFails) {
  TempDir dir;
  EXPECT_THROW(load_worldbuilding_contract(dir.path() / "absent.yaml"), std::runtime_error);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line loads it.
  std::ofstream(dir.path() / "broken.yaml") << "dimensions: [unclosed\n";
  // The kind of exception is left open here, unlike for the absent file, which must give a
  // runtime_error.
  EXPECT_ANY_THROW(load_worldbuilding_contract(dir.path() / "broken.yaml"));
}

TEST(WorldbuildingContractTest, FieldsDescMatchesGoldenFile) {
  std::ifstream in(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "tests" /
                       "application" / "world" / "golden" / "fields_desc.txt",
                   std::ios::binary);
  std::ostringstream golden;
  golden << in.rdbuf();
  std::string expected = golden.str();
  // One final newline is dropped, since text editors add it and the built text has none.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(build_fields_desc_for_prompt({}, contract()), expected);
  // An unknown dimension is refused instead of being skipped.
  EXPECT_THROW(build_fields_desc_for_prompt({"magic"}, contract()), std::invalid_argument);
}

// Covers how a model's value of whatever JSON type becomes readable text. Known keys get their
// contract label and unknown ones lose their underscores, so my_key reads my key. At the top level
// a key stands in 【】 brackets, inside a nested map it is followed by a colon. Numbering uses the
// position in the original list, which is why 丙 is 3 after the empty second item.
TEST(WorldbuildingContractTest, ValuesBecomeProse) {
  const struct {
    const char* name;
    Json value;
    std::string prose;
  } kCases[] = {
      {"null", nullptr, ""},
      {"trimmed text", "  山川  ", "山川"},
      {"boolean before number", true, "是"},
      {"integer", 3, "3"},
      {"real", 1.5, "1.5"},
      {"json text of a labelled map", R"({"name": "灵根", "cost": "寿元"})",
       "【名称】灵根\n【代价】寿元"},
      {"nested map uses the colon form", Json{{"rules", Json{{"limits", "三次"}, {"my_key", "x"}}}},
       "【规则】限制：三次\nmy key：x"},
      {"list skips empties, numbers by position", Json::array({"甲", "", "丙"}), "1. 甲\n3. 丙"},
      {"one item list has no number", Json::array({"甲"}), "甲"},
      {"empty entries of a map skipped", Json{{"a", ""}, {"b", Json::array()}, {"中文键", "值"}},
       "【中文键】值"},
      {"unparseable brace text stays", "{not json", "{not json"},
  };
  for (const auto& item : kCases) {
    EXPECT_EQ(worldbuilding_value_to_prose(item.value, 0, contract()), item.prose) << item.name;
  }
}

// Keys are trimmed before they are matched, so two raw keys can fall on one field. Equal prose is
// then kept once, while different prose is joined by a blank line in input order. A key the
// contract does not know is dropped.
TEST(WorldbuildingContractTest, CanonicalFieldsKeepContractKeysAndJoinDistinctProse) {
  Json fields = Json::object();
  fields["power_system"] = "灵根修行";
  fields[" power_system "] = "灵根修行";
  fields["invented_key"] = "丢弃";
  Json canonical = canonicalize_dimension_fields("core_rules", fields, contract());
  EXPECT_EQ(canonical, (Json{{"power_system", "灵根修行"}}));
  fields[" power_system "] = "境界九重";
  canonical = canonicalize_dimension_fields("core_rules", fields, contract());
  EXPECT_EQ(canonical["power_system"], "灵根修行\n\n境界九重");
}

// Lengths count characters, not bytes: twenty times 灵 passes although it takes 60 bytes in UTF-8.
// One field outside the range of 20 to 500 makes the whole result empty, including the two good
// fields.
TEST(WorldbuildingContractTest, CompleteDimensionNeedsEveryFieldOfTwentyToFiveHundredCharacters) {
  const struct {
    int length;
    bool complete;
  } kCases[] = {{19, false}, {20, true}, {500, true}, {501, false}};
  for (const auto& item : kCases) {
    Json fields = {{"power_system", repeat("灵", 20)},
                   {"physics_rules", repeat("法", 20)},
                   {"magic_tech", repeat("术", item.length)}};
    EXPECT_EQ(!validate_complete_dimension_fields("core_rules", fields, contract()).empty(),
              item.complete)
        << item.length;
  }
  Json missing = {{"power_system", repeat("灵", 20)}, {"physics_rules", repeat("法", 20)}};
  EXPECT_TRUE(validate_complete_dimension_fields("core_rules", missing, contract()).empty());
  // An unknown dimension gives the same empty result as an incomplete one, not an exception.
  EXPECT_TRUE(validate_complete_dimension_fields("magic", missing, contract()).empty());
}

}  // namespace
}  // namespace vellumor::application::world
