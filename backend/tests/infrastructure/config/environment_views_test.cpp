/*
 * Checks how raw environment variables become typed settings, and what is used when a value is
 * missing, blank or malformed. Most tests are tables: each row sets its variables in a fresh
 * scope, then builds a view with from_env and compares the result. The variables must be set
 * before the view is built. The platform tests fill in a view's fields directly instead, so paths
 * for each system can be checked on one machine.
 */
#include "infrastructure/config/environment_views.h"

#include <gtest/gtest.h>

#include "infrastructure/config/model_environment.h"
#include "support/scoped_env.h"

namespace vellumor::config {
namespace {

TEST(StoryPipelineEnvironmentTest, ModesAndFlags) {
  struct Row {
    std::optional<std::string> value;
    std::string mode;
    bool is_unset;
    bool is_unknown;
  };
  // Words are trimmed and compared without regard to case, so " ALL " means full. An empty value
  // counts as unset. An unknown word such as banana also falls back to writing, but is flagged, so
  // a caller can tell a typing error from a missing setting.
  const Row rows[] = {
      {std::nullopt, "writing", true, false}, {"legacy", "off", false, false},
      {"engine", "full", false, false},       {" ALL ", "full", false, false},
      {"on", "writing", false, false},        {"banana", "writing", false, true},
      {"", "writing", true, false},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message; value_or is needed because an unset row has no string to
    // print.
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("VELLUMOR_USE_STORY_PIPELINE", row.value);
    auto view = StoryPipelineEnvironmentSettings::from_env();
    EXPECT_EQ(view.mode(), row.mode);
    EXPECT_EQ(view.is_unset(), row.is_unset);
    EXPECT_EQ(view.is_unknown(), row.is_unknown);
  }
}

TEST(LoggingEnvironmentTest, IntegersClampOrFallBack) {
  struct Row {
    std::optional<std::string> value;
    long long expected;
  };
  // The default is 10 × 1024 × 1024 = 10485760. A negative number is valid but raised to 0, while
  // text and an empty value fall back to the default.
  const Row rows[] = {
      {std::nullopt, 10485760}, {"-5", 0}, {"abc", 10485760}, {"2048", 2048}, {"", 10485760}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("LOG_MAX_BYTES", row.value);
    EXPECT_EQ(LoggingEnvironmentSettings::from_env().max_bytes, row.expected);
  }
}

TEST(LoggingEnvironmentTest, ColourDecision) {
  struct Row {
    std::optional<std::string> log_color;
    std::optional<std::string> no_color;
    bool terminal;
    bool expected;
  };
  // LOG_COLOR is asked first, then NO_COLOR, and the terminal decides when both are unset. The
  // last row shows the order: "yes" gives colour although NO_COLOR is set and there is no
  // terminal.
  const Row rows[] = {
      {"always", std::nullopt, false, true},      {std::nullopt, "1", true, false},
      {"never", std::nullopt, true, false},       {std::nullopt, std::nullopt, true, true},
      {std::nullopt, std::nullopt, false, false}, {"yes", "1", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.log_color.value_or("<unset>") + "/" + row.no_color.value_or("<unset>"));
    ScopedEnv env;
    env.set("LOG_COLOR", row.log_color).set("NO_COLOR", row.no_color);
    EXPECT_EQ(LoggingEnvironmentSettings::from_env().should_use_color(row.terminal), row.expected);
  }
}

TEST(ModelEnvironmentTest, OfflineSwitchesAreForced) {
  ScopedEnv env;
  // Starts from two opposing values and one unset, so the test shows that the switches are
  // overwritten and not merely filled in.
  env.set("HF_HUB_OFFLINE", "0")
      .set("TRANSFORMERS_OFFLINE", std::nullopt)
      .set("HF_DATASETS_OFFLINE", "no");
  configure_huggingface_process_environment();
  for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_DATASETS_OFFLINE"}) {
    EXPECT_STREQ(std::getenv(name), "1") << name;
  }
}

TEST(ModelEnvironmentTest, VectorStoreAndEmbeddingDefaults) {
  ScopedEnv env;
  // A blank host falls back to localhost, but a blank key becomes no key at all, so spaces are
  // never passed on as a credential.
  env.set("VECTOR_STORE_ENABLED", std::nullopt).set("QDRANT_HOST", "  ").set("QDRANT_API_KEY", " ");
  // Case and outer spaces are ignored: "False" switches the GPU off and " Qdrant " still selects
  // Qdrant.
  env.set("EMBEDDING_USE_GPU", "False").set("VECTOR_STORE_TYPE", " Qdrant ");
  auto store = VectorStoreEnvironmentSettings::from_env();
  EXPECT_TRUE(store.enabled);
  EXPECT_EQ(store.qdrant_host, "localhost");
  EXPECT_FALSE(store.qdrant_api_key.has_value());
  EXPECT_TRUE(store.use_qdrant());
  EXPECT_FALSE(EmbeddingEnvironmentSettings::from_env().use_gpu);
}

TEST(DataDirectoryEnvironmentTest, NewNameWinsAndLegacyFillsIn) {
  ScopedEnv env;
  env.set("VELLUMOR_PROD_DATA_DIR", "/new").set("DRAFTWELL_PROD_DATA_DIR", "/old");
  EXPECT_EQ(DataDirectoryEnvironmentSettings::from_env().prod_data_dir_raw(), "/new");
  // A name holding just spaces counts as absent, so the legacy name takes over.
  env.set("VELLUMOR_PROD_DATA_DIR", "  ");
  EXPECT_EQ(DataDirectoryEnvironmentSettings::from_env().prod_data_dir_raw(), "/old");
}

TEST(DataDirectoryEnvironmentTest, PackagedFallbackPerPlatform) {
  // One view is changed step by step. xdg_data_home stays set from the second check on, so the
  // macOS and Windows results also show that those systems ignore it.
  DataDirectoryEnvironmentSettings view;
  view.app_identifier = "app.x";
  view.platform = OsKind::kOther;
  EXPECT_EQ(view.frozen_fallback_data_dir("/home/a"), "/home/a/.local/share/app.x/data");
  view.xdg_data_home = "/xdg";
  EXPECT_EQ(view.frozen_fallback_data_dir("/home/a"), "/xdg/app.x/data");
  view.platform = OsKind::kMacOS;
  EXPECT_EQ(view.frozen_fallback_data_dir("/Users/a"),
            "/Users/a/Library/Application Support/app.x/data");
  // No roaming folder is given, so the path is built from the home folder.
  view.platform = OsKind::kWindows;
  EXPECT_EQ(view.frozen_fallback_data_dir("/h"), "/h/AppData/Roaming/app.x/data");
}

TEST(ExportFontEnvironmentTest, ConfiguredFontComesFirst) {
  ExportFontEnvironmentSettings view;
  view.cjk_font_path = "/fonts/mine.ttf";
  view.os_name = OsKind::kOther;
  auto paths = view.cjk_font_paths();
  // The count is the same whether or not the fonts are installed, since candidates are listed
  // without looking for them on disk. ASSERT protects the read of paths[0].
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/fonts/mine.ttf");
  view.os_name = OsKind::kWindows;
  // The Windows candidates are built from this folder, so it is set before the list is asked for
  // again.
  view.windows_dir = "C:\\Windows";
  EXPECT_EQ(view.cjk_font_paths().size(), 6u);
}

}  // namespace
}  // namespace vellumor::config
