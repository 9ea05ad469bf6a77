/*
 * Runs the outline normaliser against a JSON table of cases and compares ranges, labels, phases
 * and summaries with the values stored there. The table is loaded once through shared_rules(), and
 * both tests walk its sections. Most inputs start from five_stages() with a few fields changed,
 * then pass through normalized_plan(), which wraps them in a full payload and hands back the
 * resulting stage_plan.
 */
#include "application/planning/setup/plot_outline.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

// The setup wizard mirrors the outline normaliser's rules in the browser; both
// sides read one table of cases so neither can drift from the other.
using namespace vellumor::application::planning::setup;
using Json = nlohmann::ordered_json;

namespace {

// The static local parses the table on first use and keeps it for the whole run, so the returned
// reference stays valid. If the file can't be opened, parsing the empty stream throws.
const Json& shared_rules() {
  static const Json rules = [] {
    std::ifstream in(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "frontend" / "src" / "views" /
                     "setupWizard" / "__fixtures__" / "plot_outline_rules.json");
    return Json::parse(in);
  }();
  return rules;
}

// A summary is the least an entry needs, since the normaliser refuses a stage without any content
// field.
Json five_stages() {
  Json list = Json::array();
  for (int i = 0; i < 5; ++i) list.push_back(Json{{"summary", "阶段" + std::to_string(i + 1)}});
  return list;
}

// The stage plan is copied out of the temporary result, so callers may keep it.
Json normalized_plan(const Json& stage_plan, int target) {
  return normalize_setup_plot_outline_payload(
      Json{{"main_story_overview", "主线"}, {"stage_plan", stage_plan}}, target)["stage_plan"];
}

TEST(PlotOutlineSharedRulesTest, DefaultRangesAndLabels) {
  for (const Json& c : shared_rules()["default_ranges"]) {
    const int target = c["target"].get<int>();
    SCOPED_TRACE(target);
    std::vector<std::pair<int, int>> expected;
    for (const Json& range : c["ranges"])
      expected.emplace_back(range[0].get<int>(), range[1].get<int>());
    EXPECT_EQ(default_chapter_ranges(target), expected);
    const Json plan = normalized_plan(five_stages(), target);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(plan[i]["range_percent"], c["labels"][i]);
  }
  for (const Json& c : shared_rules()["percent_labels"]) {
    EXPECT_EQ(
        range_percent_label(c["start"].get<int>(), c["end"].get<int>(), c["total"].get<int>()),
        c["label"])
        << c.dump();
  }
}

TEST(PlotOutlineSharedRulesTest, GivenRangesPhasesAndLegacyKeys) {
  for (const Json& c : shared_rules()["stage_plans"]) {
    SCOPED_TRACE(c.dump());
    Json stages = five_stages();
    for (std::size_t i = 0; i < 5; ++i) {
      // A null in the table leaves the key out of the stage altogether, so the normaliser has to
      // supply that bound itself.
      if (!c["given"][i][0].is_null()) stages[i]["chapter_start"] = c["given"][i][0];
      if (!c["given"][i][1].is_null()) stages[i]["chapter_end"] = c["given"][i][1];
    }
    const Json plan = normalized_plan(stages, c["target"].get<int>());
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(plan[i]["chapter_start"], c["ranges"][i][0]);
      EXPECT_EQ(plan[i]["chapter_end"], c["ranges"][i][1]);
      EXPECT_EQ(plan[i]["range_percent"], c["labels"][i]);
    }
  }
  for (const Json& c : shared_rules()["phase_aliases"]) {
    // Null in the table stands for text that matches no phase, which canonical_phase reports as an
    // empty string.
    EXPECT_EQ(canonical_phase(c["text"].get<std::string>()),
              c["phase"].is_null() ? "" : c["phase"].get<std::string>())
        << c.dump();
  }
  for (const Json& c : shared_rules()["source_phase"]) {
    SCOPED_TRACE(c.dump());
    Json stages = five_stages();
    // Places in the table count from 1, so place 3 changes stages[2]; a place of 0 would wrap
    // round.
    const std::size_t place = c["place"].get<std::size_t>() - 1;
    stages[place]["phase"] = c["given_phase"];
    const Json entry = normalized_plan(stages, 100)[place];
    EXPECT_EQ(entry["phase"], c["phase"]);
    // Here null means the key must be absent, not present with a null value.
    if (c["source_phase"].is_null()) {
      EXPECT_FALSE(entry.contains("source_phase"));
    } else {
      EXPECT_EQ(entry["source_phase"], c["source_phase"]);
    }
  }
  const std::vector<std::string> phases = {"opening", "development", "deepening", "climax",
                                           "ending"};
  const Json& legacy = shared_rules()["legacy_stage_keys"];
  for (std::size_t alternative = 0; alternative < 3; ++alternative) {
    Json keyed = Json::object();
    for (std::size_t i = 0; i < 5; ++i) {
      const Json& keys = legacy[phases[i]];
      // Key lists may differ in length, so a short one repeats its last key: two keys give indexes
      // 0, 1, 1 over the three passes. Each list needs at least one key, or size() - 1 wraps.
      keyed[keys[std::min(alternative, keys.size() - 1)].get<std::string>()] =
          "阶段" + std::to_string(i + 1);
    }
    SCOPED_TRACE(keyed.dump());
    const Json plan = normalized_plan(keyed, 100);
    for (std::size_t i = 0; i < 5; ++i)
      EXPECT_EQ(plan[i]["summary"], "阶段" + std::to_string(i + 1));
  }
}

}  // namespace
