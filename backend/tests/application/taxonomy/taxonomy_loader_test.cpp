/*
 * Exercises how taxonomy bundles are located, loaded and cached, using YAML files in a temporary
 * directory. The fixture points VELLUMOR_ROOT at that directory, so the path functions, loaders,
 * caches and resolver look at files the tests write, rewrite or delete themselves. The caches
 * outlive a single test, so they are cleared both when the fixture is built and when it is
 * destroyed. Changing a file after it was loaded is how the cache tests tell a remembered document
 * from a fresh read.
 */
#include "application/taxonomy/taxonomy_loader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "application/taxonomy/opening_profile.h"
#include "application/taxonomy/taxonomy_cache.h"
#include "application/taxonomy/taxonomy_errors.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::application {
namespace {

using nlohmann::ordered_json;

// A backend root of its own, with helpers to place bundle files in it.
class TaxonomyFilesTest : public ::testing::Test {
 protected:
  TaxonomyFilesTest() {
    env_.set("VELLUMOR_ROOT", root_.path().string());
    clear_taxonomy_caches_for_test();
  }
  ~TaxonomyFilesTest() override { clear_taxonomy_caches_for_test(); }

  std::filesystem::path put(const std::string& bundle_id, std::string_view yaml) {
    return root_.write("shared/taxonomy/" + bundle_id + ".yaml", yaml);
  }
  void remove(const std::string& bundle_id) {
    std::filesystem::remove(root_ / ("shared/taxonomy/" + bundle_id + ".yaml"));
  }

  // Declared before env_, so destruction in reverse order ends the environment override first and
  // removes the directory it names afterwards.
  TempDir root_;
  ScopedEnv env_;
};

TEST_F(TaxonomyFilesTest, PathsLieUnderTheBackendRootAndRefuseUnsafeIds) {
  EXPECT_EQ(taxonomy_bundle_yaml_path("builtin_cn_v1"),
            root_ / "shared/taxonomy/builtin_cn_v1.yaml");
  EXPECT_EQ(opening_profile_yaml_path(),
            root_ / "shared/taxonomy/opening_pattern_profiles_cn_v1.yaml");
  for (const char* bad : {"", ".", "..", "../etc/passwd", "a/b", "a\\b", ".hidden", "名字"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(taxonomy_bundle_yaml_path(bad), std::invalid_argument);
  }
}

TEST_F(TaxonomyFilesTest, LoadFailuresNameTheirCause) {
  std::filesystem::path missing = root_ / "shared/taxonomy/builtin_cn_v1.yaml";
  try {
    load_taxonomy_bundle_dict();
    ADD_FAILURE() << "no error";
  } catch (const TaxonomyFileNotFoundError& error) {
    EXPECT_EQ(error.path(), missing);
    EXPECT_EQ(std::string(error.what()), "File not found: " + missing.string());
  }
  EXPECT_THROW(load_opening_profile_bundle_dict(), TaxonomyFileNotFoundError);
  // Without a document of its own the resolver needs the file too.
  EXPECT_THROW(resolve_opening_profile("玄幻", nullptr, /*strict=*/false),
               TaxonomyFileNotFoundError);

  std::filesystem::path list = put("opening_pattern_profiles_cn_v1", "- a\n- b\n");
  try {
    load_opening_profile_bundle_dict();
    ADD_FAILURE() << "no error";
  } catch (const OpeningProfileError& error) {
    EXPECT_EQ(std::string(error.what()), "开篇画像配置格式错误: " + list.string());
  }
  // The genre tree may have any shape.
  put("builtin_cn_v1", "- a\n");
  EXPECT_EQ(load_taxonomy_bundle_dict().dump(), R"(["a"])");
  // Rewrites the id that has just loaded well. The call below must see the new text and fail on
  // it, so this loader reads the file on each call instead of going through the cache.
  put("builtin_cn_v1", "roots: [unclosed\n");
  EXPECT_THROW(load_taxonomy_bundle_dict(), std::runtime_error);
}

// Both caches: same object per id, least recently used id dropped first,
// failures not remembered.
struct CacheCase {
  const char* name;
  std::size_t limit;
  std::function<std::shared_ptr<const ordered_json>(std::string_view)> get;
};

TEST_F(TaxonomyFilesTest, CachesKeepTheirMostRecentlyUsedBundles) {
  const CacheCase kCases[] = {
      {"taxonomy", kTaxonomyBundleCacheLimit,
       [](std::string_view id) { return get_builtin_cn_bundle_cached(id); }},
      {"opening", kOpeningProfileCacheLimit,
       [](std::string_view id) { return get_opening_profile_bundle_cached(id); }},
  };
  for (const auto& cache : kCases) {
    SCOPED_TRACE(cache.name);
    clear_taxonomy_caches_for_test();
    auto id = [&](std::size_t n) { return std::string(cache.name) + "_" + std::to_string(n); };
    auto version = [&](std::size_t n) { return cache.get(id(n))->at("v").get<int>(); };

    // Ids 0 to limit get a file, one more than the cache may hold, so touching them all must push
    // exactly one out.
    for (std::size_t n = 0; n <= cache.limit; ++n) put(id(n), "v: 1\n");
    auto first = cache.get(id(0));
    EXPECT_EQ(first, cache.get(id(0)));
    // The cache is now exactly full with ids 0 to limit - 1, and id 0 is the one used longest ago.
    for (std::size_t n = 1; n < cache.limit; ++n) cache.get(id(n));
    // From here on, a value of 1 means the document came from the cache and 2 means it was read
    // again from disk.
    for (std::size_t n = 0; n <= cache.limit; ++n) put(id(n), "v: 2\n");

    cache.get(id(0));            // touched: id 1 is now the least recently used
    cache.get(id(cache.limit));  // one past the limit drops id 1
    EXPECT_EQ(version(0), 1);
    EXPECT_EQ(version(1), 2);
    EXPECT_EQ(first->at("v"), 1);  // a holder keeps its document

    remove(id(99));
    EXPECT_THROW(cache.get(id(99)), TaxonomyFileNotFoundError);
    put(id(99), "v: 3\n");
    EXPECT_EQ(version(99), 3);
  }
}

TEST_F(TaxonomyFilesTest, ResolverUsesTheCachedDefaultBundle) {
  put("opening_pattern_profiles_cn_v1", "primary_defaults:\n  玄幻: {reader_promise: [升级]}\n");
  // Only 玄幻 has an entry, so the longer genre path is matched by its first part, which gives the
  // level "primary_default".
  auto profile = resolve_opening_profile("玄幻/东方玄幻");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->source_level(), "primary_default");
  // The first resolve has already put the default bundle in the cache, so the next one must
  // succeed with the file gone.
  remove("opening_pattern_profiles_cn_v1");
  EXPECT_TRUE(resolve_opening_profile("玄幻"));
}

}  // namespace
}  // namespace vellumor::application
