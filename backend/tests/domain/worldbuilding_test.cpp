/*
 * Checks how stored worldbuilding blocks and the older scalar fields merge into one complete set
 * of dimensions, in a fixed key order and with blanks instead of nulls.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/bible/worldbuilding.h"

namespace vellumor::domain::bible {
namespace {

using json = nlohmann::ordered_json;

TEST(WorldbuildingTest, NormalizedDimensionsPreferStoredBlocksWithValues) {
  Worldbuilding world = make_worldbuilding("w1", "n1");
  world.power_system = "灵根";
  world.terrain = "群山";
  // A block counts as blank when its values are spaces or null, as in core_rules. Geography has
  // one real value, so the stored 海岛 wins over the scalar 群山.
  world.dimensions = json{{"core_rules", {{"power_system", "  "}, {"extra", nullptr}}},
                          {"geography", {{"terrain", "海岛"}, {"climate", nullptr}}},
                          {"society", "not a block"}};
  const json result = world.normalized_dimensions(scalar_dimension_fields());

  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, dimension_keys());
  // An all-blank block falls back to the scalars the contract lists.
  EXPECT_EQ(result["core_rules"],
            (json{{"power_system", "灵根"}, {"physics_rules", ""}, {"magic_tech", ""}}));
  EXPECT_EQ(result["geography"], (json{{"terrain", "海岛"}, {"climate", ""}}));
  EXPECT_EQ(result["society"]["politics"], "");
  // With no contract fields to fill in, a dimension without a stored block is still present but
  // empty.
  EXPECT_EQ(world.normalized_dimensions({})["culture"], json::object());
}

}  // namespace
}  // namespace vellumor::domain::bible
