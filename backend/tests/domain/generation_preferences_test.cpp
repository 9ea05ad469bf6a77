/*
 * Checks how a novel's generation preferences are read from stored text or a JSON map, written
 * back and patched. Reading is forgiving: unusable text gives the defaults, and values of the
 * wrong type are converted or dropped instead of refused. Writing is strict about key names and
 * order, and its result must read back to an equal object.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/novel/generation_preferences.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

TEST(GenerationPreferencesTest, UnreadableStoredTextGivesDefaults) {
  // Some of these are valid JSON but not an object, such as 42 or the array. They must end in the
  // defaults just like broken text, without an exception.
  const char* kStored[] = {"",         "   ", "[1, 2]", "{}",      "not json",
                           "{\"a\": ", "42",  "null",   "\"text\""};
  for (const char* stored : kStored) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(GenerationPreferences::from_json(stored), GenerationPreferences{});
  }
  const auto read = GenerationPreferences::from_json(R"({"locked_genre": "仙侠"})");
  EXPECT_EQ(read.locked_genre, "仙侠");
}

TEST(GenerationPreferencesTest, ThresholdsAreConvertedAndKeptOnlyInRange) {
  // Both thresholds must lie above 0, but only the landing one may be exactly 1. That is why 1.0
  // is kept in one column and dropped in the other, and true, which converts to 1.0, behaves the
  // same way.
  struct Row {
    Json value;
    std::optional<double> converge;
    std::optional<double> land;
  } rows[] = {
      {1.0, std::nullopt, 1.0},
      {0.5, 0.5, 0.5},
      {"0.5", 0.5, 0.5},
      {" +0.25 ", 0.25, 0.25},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {0, std::nullopt, std::nullopt},
      {-0.2, std::nullopt, std::nullopt},
      {true, std::nullopt, 1.0},
      {"nan", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {Json::array({0.5}), std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    // The same value goes to both keys, so one row shows where their ranges differ.
    const auto prefs = GenerationPreferences::from_dict(
        Json{{"conductor_converge_threshold", row.value}, {"conductor_land_threshold", row.value}});
    EXPECT_EQ(prefs.conductor_converge_threshold, row.converge);
    EXPECT_EQ(prefs.conductor_land_threshold, row.land);
  }
}

TEST(GenerationPreferencesTest, FlagsFollowLooseTruthiness) {
  // Emptiness decides, not meaning: the text "false" and an array holding 0 are not empty and
  // count as true, while an empty array or object counts as false.
  struct Row {
    Json value;
    bool expected;
  } rows[] = {
      {nullptr, false},
      {false, false},
      {0, false},
      {0.0, false},
      {"", false},
      {Json::array(), false},
      {Json::object(), false},
      {"false", true},
      {1, true},
      {Json::array({0}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    const auto prefs = GenerationPreferences::from_dict(
        Json{{"phase_display_mode", row.value}, {"audit_pause_on_hard_fail", row.value}});
    EXPECT_EQ(prefs.phase_display_mode, row.expected);
    EXPECT_EQ(prefs.audit_pause_on_hard_fail, row.expected);
  }
}

TEST(GenerationPreferencesTest, PartialMapKeepsOtherDefaultsAndPresetsBecomeText) {
  const auto only_genre = GenerationPreferences::from_dict(Json{{"locked_genre", "x"}});
  // Built from the defaults with one field set, so the comparison covers all the fields the map
  // did not name.
  GenerationPreferences expected;
  expected.locked_genre = "x";
  EXPECT_EQ(only_genre, expected);
  EXPECT_FALSE(only_genre.phase_display_mode);

  // Presets are text, so other types are converted: 12 becomes "12", false becomes empty and true
  // becomes "True" with a capital letter. An unknown key is let through without an error.
  const auto presets = GenerationPreferences::from_dict(Json{{"locked_world_preset", 12},
                                                             {"locked_pacing_control", false},
                                                             {"locked_writing_style", true},
                                                             {"unknown", "ignored"}});
  EXPECT_EQ(presets.locked_world_preset, "12");
  EXPECT_EQ(presets.locked_pacing_control, "");
  EXPECT_EQ(presets.locked_writing_style, "True");
}

TEST(GenerationPreferencesTest, DictHasTheFifteenKeysInOrder) {
  GenerationPreferences prefs;
  prefs.conductor_land_threshold = 0.9;
  const Json dict = prefs.to_dict();
  std::string keys;
  // The ordered JSON type keeps insertion order, so this string pins the order in which to_dict
  // writes its keys. The default JSON type would sort them.
  for (const auto& item : dict.items()) keys += item.key() + " ";
  EXPECT_EQ(keys,
            "locked_genre locked_world_preset locked_story_structure locked_pacing_control "
            "locked_writing_style locked_special_requirements phase_display_mode "
            "smart_truncate_enabled beat_hard_cap_enabled conductor_converge_threshold "
            "conductor_land_threshold inline_prose_aggregation_enabled "
            "pause_after_each_chapter_audit audit_pause_on_hard_fail "
            "audit_pause_on_anti_ai_severe ");
  // An unset threshold keeps its key with a null value, and null reads back as unset, which the
  // round trip below relies on.
  EXPECT_TRUE(dict["conductor_converge_threshold"].is_null());
  EXPECT_EQ(dict["conductor_land_threshold"], 0.9);
  EXPECT_EQ(GenerationPreferences::from_dict(dict), prefs);
}

TEST(GenerationPreferencesTest, MergePatchNormalisesKnownKeysOnly) {
  GenerationPreferences base;
  base.locked_genre = "都市";
  base.conductor_converge_threshold = 0.6;

  EXPECT_EQ(GenerationPreferences::merge_patch(base, Json::object()), base);
  EXPECT_EQ(GenerationPreferences::merge_patch(base, Json{{"other", 1}}), base);

  // The number 1 becomes true by the loose rule for flags. A threshold of 1.5 is out of range, and
  // since its key is present it clears the stored 0.6 instead of leaving it.
  const auto merged = GenerationPreferences::merge_patch(
      base, Json{{"pause_after_each_chapter_audit", 1}, {"conductor_converge_threshold", 1.5}});
  EXPECT_TRUE(merged.pause_after_each_chapter_audit);
  EXPECT_FALSE(merged.conductor_converge_threshold.has_value());
  EXPECT_EQ(merged.locked_genre, "都市");
  // The merge returns a new object, so the caller's base stays as it was.
  EXPECT_FALSE(base.pause_after_each_chapter_audit);
}

}  // namespace
}  // namespace vellumor::domain
