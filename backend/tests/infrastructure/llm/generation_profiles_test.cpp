/*
 * Checks how generation profiles get from YAML to a GenerationConfig. Expansion parses the text,
 * resolves "extends" and types the scalars; building a config then layers the file's values,
 * overrides and arguments over the defaults. Loaded profiles are kept between calls, so the file
 * tests point the root at a temporary directory and reset that state whenever they swap the file.
 */
#include "infrastructure/llm/generation_profiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::llm {
namespace {

using nlohmann::ordered_json;

TEST(GenerationProfilesTest, ExpandsInheritance) {
  auto profiles = expand_generation_profiles(R"(
child:
  extends: parent
  temperature: 0.7
parent:
  temperature: 0.3
  max_tokens: 8000
orphan:
  extends: nowhere
  model: m1
not_a_map: 5
)");
  // The parent's keys come first; the child's own value replaces the parent's.
  EXPECT_EQ(profiles["child"], ordered_json::parse(R"({"temperature":0.7,"max_tokens":8000})"));
  // A parent that does not exist is no error: the child keeps its own keys, and "extends" itself
  // is dropped.
  EXPECT_EQ(profiles["orphan"], ordered_json({{"model", "m1"}}));
  // The missing parent is present in the result as an empty object; looking up an absent key here
  // would have given null.
  EXPECT_EQ(profiles["nowhere"], ordered_json::object());
  EXPECT_EQ(profiles["not_a_map"], ordered_json::object());
  EXPECT_EQ(expand_generation_profiles("- a\n- b"), ordered_json::object());
  EXPECT_EQ(expand_generation_profiles(""), ordered_json::object());
}

TEST(GenerationProfilesTest, InheritanceCycleNamesTheChain) {
  try {
    // Expansion starts at a, follows it to b and comes back to a, and the message lists that walk
    // in order.
    expand_generation_profiles("a:\n  extends: b\nb:\n  extends: a\n");
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "GenerationProfile 继承循环: a -> b -> a");
  }
}

TEST(GenerationProfilesTest, ScalarsResolveByOneRuleSet) {
  auto profiles = expand_generation_profiles(R"(
p:
  a: yes
  b: "yes"
  c: ~
  d: 007
  e: 1.5e3
  f: 0.1.2
  g: Off
)");
  // Quotes keep "yes" a string while the bare word becomes true. The leading zeros of 007 are
  // dropped to give 7, and 0.1.2 has two dots, so it is no number and stays text.
  EXPECT_EQ(profiles["p"],
            ordered_json::parse(
                R"({"a":true,"b":"yes","c":null,"d":7,"e":1500.0,"f":"0.1.2","g":false})"));
}

class GenerationConfigTest : public ::testing::Test {
 protected:
  // The reset has to follow each write, or a second call in the same test would still see the
  // profiles of the first file.
  void use_file(const std::string& yaml) {
    dir_.write("config/generation_profiles.yaml", yaml);
    reset_generation_profiles_for_test();
  }
  // Without this, profiles loaded from this test's directory would still be held when the next
  // test runs.
  void TearDown() override { reset_generation_profiles_for_test(); }

  GenerationConfigTest() { env_.set("VELLUMOR_ROOT", dir_.path().string()); }

  // Declared before the environment guard, so the directory is destroyed after it.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(GenerationConfigTest, WithoutTheFileDefaultsApply) {
  // Drops whatever an earlier test loaded, so the missing file is really noticed.
  reset_generation_profiles_for_test();
  auto config = generation_config_from_profile("review_json");
  EXPECT_EQ(config.model, "");
  EXPECT_DOUBLE_EQ(config.temperature, 1.0);
  EXPECT_FALSE(config.response_format);
  EXPECT_EQ(generation_config_from_profile("review_json", "given").model, "given");
}

TEST_F(GenerationConfigTest, OverridesAndFormatsFollowTheirPrecedence) {
  use_file(
      "review_json:\n  model: m\n  temperature: 0.2\n  response_format:\n    type: json_object\n");
  // The null temperature counts as not given, so the file's 0.2 stays, while the model override
  // beats the file's "m".
  auto config =
      generation_config_from_profile("review_json", "", std::nullopt,
                                     ordered_json{{"temperature", nullptr}, {"model", "override"}});
  EXPECT_EQ(config.model, "override");
  EXPECT_DOUBLE_EQ(config.temperature, 0.2);
  EXPECT_EQ(config.response_format, ordered_json({{"type", "json_object"}}));
  // The file sets no token limit, so the default applies.
  EXPECT_EQ(config.max_tokens, 16000);
  // A format passed as an argument beats the one in the file.
  auto with_format =
      generation_config_from_profile("review_json", "", ordered_json{{"type", "text"}});
  EXPECT_EQ(with_format.response_format, ordered_json({{"type", "text"}}));

  use_file("bad:\n  max_tokens: many\n");
  EXPECT_THROW(generation_config_from_profile("bad"), std::invalid_argument);
}

// A failed load is not kept: once the file is mended the next call succeeds.
TEST_F(GenerationConfigTest, FailedLoadIsRetried) {
  use_file("a:\n  extends: a\n");
  EXPECT_THROW(load_generation_profiles(), std::invalid_argument);
  // Written directly and not through use_file, whose reset would hide a failed load that had been
  // kept.
  dir_.write("config/generation_profiles.yaml", "a:\n  temperature: 0.4\n");
  EXPECT_DOUBLE_EQ(generation_config_from_profile("a").temperature, 0.4);
}

TEST(GenerationProfilesFileTest, ShippedFileNamesEveryProfileTheSystemAsksFor) {
  std::ifstream in(std::string(VELLUMOR_SOURCE_DIR) +
                   "/backend/infrastructure/llm/generation_profiles.yaml");
  std::stringstream content;
  content << in.rdbuf();
  // If the file could not be opened the text is empty and expands to an empty object, so the
  // checks below fail for each name instead of passing unnoticed.
  auto profiles = expand_generation_profiles(content.str());
  for (const char* name :
       {"chapter_summarizer", "memory_extraction", "planning_act", "planning_chapter_preplan",
        "planning_macro", "planning_repair", "review_json", "summary_act", "summary_checkpoint",
        "summary_part", "summary_volume", "tension_scoring", "voice_baseline_analysis",
        "voice_style_analysis"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(profiles.contains(name));
  }
}

}  // namespace
}  // namespace vellumor::llm
