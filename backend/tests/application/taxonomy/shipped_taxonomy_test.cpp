// The data files the program ships with, read from the source tree: the UI's
// copy of the genre tree must equal the backend's, and every genre of the
// tree must resolve to an opening profile of its own.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/taxonomy/opening_profile.h"
#include "application/taxonomy/taxonomy_cache.h"
#include "application/taxonomy/taxonomy_loader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::application {
namespace {

using nlohmann::ordered_json;

class ShippedTaxonomyTest : public ::testing::Test {
 protected:
  ShippedTaxonomyTest() {
    env_.set("VELLUMOR_ROOT", std::string(VELLUMOR_SOURCE_DIR) + "/backend");
    clear_taxonomy_caches_for_test();
  }
  ~ShippedTaxonomyTest() override { clear_taxonomy_caches_for_test(); }

  static std::string label(const ordered_json& node) {
    return node["labels"]["zh-CN"].get<std::string>();
  }

  ScopedEnv env_;
};

TEST_F(ShippedTaxonomyTest, TheUiCopyOfTheGenreTreeEqualsTheBackendFile) {
  ordered_json backend = load_taxonomy_bundle_dict();
  ordered_json ui = ordered_json::parse(
      read_file(std::string(VELLUMOR_SOURCE_DIR) + "/frontend/src/taxonomy/builtin_cn_v1.json"));
  ASSERT_EQ(backend["roots"].size(), 18u);
  // Key order included: both are written from one source in one order.
  EXPECT_TRUE(backend == ui) << "re-run tools/taxonomy/generate_taxonomy.mjs";
}

TEST_F(ShippedTaxonomyTest, EveryGenreOfTheTreeResolvesToItsOwnProfile) {
  ordered_json tree = load_taxonomy_bundle_dict();
  std::size_t themes = 0;
  for (const auto& root : tree["roots"]) {
    const std::string major = label(root);
    SCOPED_TRACE(major);
    auto fallback = resolve_opening_profile(major);
    EXPECT_EQ(fallback->source_level(), "primary_default");
    EXPECT_FALSE(fallback->reader_contract()["reader_promise"].empty());
    for (const auto& child : root["children"]) {
      const std::string theme = label(child);
      SCOPED_TRACE(theme);
      ++themes;
      // The genre text the UI writes, and the bare sub-theme name.
      auto full = resolve_opening_profile(major + " / " + theme);
      EXPECT_EQ(full->source_level(), "secondary");
      auto bare = resolve_opening_profile(theme);
      EXPECT_EQ(bare->source_level(), "secondary_alias");
      EXPECT_EQ(bare->genre_major(), major);
      for (const char* section : {"opening_mechanism", "metric_snapshot"}) {
        EXPECT_FALSE(full->opening_profile()[section].empty()) << section;
      }
      EXPECT_FALSE(full->rhythm_constraints().empty());
    }
  }
  EXPECT_EQ(themes, 85u);
}

TEST_F(ShippedTaxonomyTest, EveryAliasLeadsToARootDefault) {
  auto document = get_opening_profile_bundle_cached();
  ASSERT_FALSE(document->at("primary_aliases").empty());
  for (const auto& [alias, target] : document->at("primary_aliases").items()) {
    SCOPED_TRACE(alias);
    auto profile = resolve_opening_profile(alias);
    EXPECT_EQ(profile->genre_major(), target.get<std::string>());
    EXPECT_EQ(profile->source_level(), "primary_default");
  }
}

}  // namespace
}  // namespace vellumor::application
