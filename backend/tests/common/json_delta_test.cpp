/*
 * Checks that a delta made by diff turns its base back into the target through apply, that it
 * stays small when little changed, and that apply throws on a delta that does not fit. The deltas
 * of the first two tests come from diff itself, so those tests do not depend on the stored form;
 * only the refusal test spells deltas out by hand.
 */
#include "common/json/json_delta.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumor::json_delta {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonDeltaTest, RestoresEveryTargetFromItsBase) {
  // An ordered_json object compares as a sequence of members, so the rows with reordered members
  // or a key inserted in front pass only if apply restores the key order as well as the values.
  const struct {
    const char* name;
    ordered_json base;
    ordered_json target;
  } kCases[] = {
      {"equal", {{"a", 1}}, {{"a", 1}}},
      {"member changed", {{"a", 1}, {"b", "x"}}, {{"a", 2}, {"b", "x"}}},
      {"member added and removed", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"c", nullptr}}},
      {"member set to null", {{"a", 1}}, {{"a", nullptr}}},
      {"nested",
       {{"c", {{"li", {{"at", "渡口"}, {"hp", 3}}}}}},
       {{"c", {{"li", {{"at", "旧宅"}, {"hp", 3}}}}}}},
      {"window slid", {{"e", {1, 2, 3, 4}}}, {{"e", {3, 4, 5, 6}}}},
      {"array grew", {{"e", json::array()}}, {{"e", {1}}}},
      {"array emptied", {{"e", {1, 2}}}, {{"e", json::array()}}},
      {"array rewritten", {{"e", {1, 2}}}, {{"e", {2, 1}}}},
      {"kind changed", {{"a", {{"x", 1}}}}, {{"a", {1}}}},
      {"members reordered", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"a", 1}}},
      {"key inserted before kept ones", {{"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"scalar roots", 1, "一"},
  };
  for (const auto& c : kCases) {
    const ordered_json delta = json_delta::diff(c.base, c.target);
    EXPECT_EQ(json_delta::apply(c.base, delta), c.target) << c.name << ": " << delta.dump();
    // As stored: the delta read back from its text restores the same value.
    EXPECT_EQ(json_delta::apply(c.base, ordered_json::parse(delta.dump())), c.target) << c.name;
  }
}

TEST(JsonDeltaTest, KeepsOnlyWhatChangedOfALargeDocument) {
  ordered_json base{{"characters", json::object()}, {"events", json::array()}};
  for (int i = 0; i < 40; ++i) {
    base["characters"]["c" + std::to_string(i)] = {
        {"location", "城东第" + std::to_string(i) + "号宅院"}};
    base["events"].push_back("event-" + std::to_string(i) + "-with-a-long-id");
  }
  // One nested text changes and the event list slides by one: 39 of the 40 events survive, but
  // each at a new index. A delta that compared the array index by index would repeat nearly all of
  // it.
  ordered_json target = base;
  target["characters"]["c7"]["location"] = "渡口";
  target["events"].erase(target["events"].begin());
  target["events"].push_back("event-new");
  const ordered_json delta = json_delta::diff(base, target);
  EXPECT_EQ(json_delta::apply(base, delta), target);
  // Restoring the target is not enough, since a delta holding the whole target would do that too;
  // the size limit rules it out.
  EXPECT_LT(delta.dump().size(), target.dump().size() / 10) << delta.dump();
}

TEST(JsonDeltaTest, RefusesADeltaThatDoesNotFitItsBase) {
  const char* const kBad[] = {
      R"([])",
      R"({})",
      R"({"?": 1})",
      R"({"{": {"a": {"=": 1}}})",
      R"({"[": [3, []]})",
      R"({"[": ["0", []]})",
      R"({"[": [0]})",
  };
  // The base is an array of two elements, so the rows fail for different reasons: some are no
  // delta at all, others speak of members or positions that this base lacks.
  const json base = json::array({1, 2});
  for (const char* delta : kBad) {
    EXPECT_THROW(json_delta::apply(base, json::parse(delta)), std::invalid_argument) << delta;
  }
  // Here the base is an object with the member "a", unlike the array above, and "-" holds a bare
  // string; this must be refused as well.
  EXPECT_THROW(json_delta::apply(json{{"a", 1}}, json::parse(R"({"{": {}, "-": "a"})")),
               std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::json_delta
