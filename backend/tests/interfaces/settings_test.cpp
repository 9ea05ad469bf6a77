/*
 * Checks how the backend's settings are read from environment variables and how two API paths are
 * built. Each case sets its variables through a scoped environment and then asks for the settings
 * anew, so the values must be read on every call and not remembered from the first.
 */
#include "interfaces/settings.h"

#include <gtest/gtest.h>

#include "common/app_identity.h"
#include "support/scoped_env.h"

namespace vellumor::interfaces {
namespace {

TEST(BackendSettingsTest, CorsOriginsFromTheListOrTheDesktopOriginOnly) {
  struct Row {
    std::optional<std::string> value;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> desktop_only = {std::string(kDesktopOrigin)};
  // Entries are split at commas, trimmed, and dropped when blank: the last row has three parts and
  // keeps two. When nothing remains, the desktop origin takes over.
  const Row rows[] = {
      {std::nullopt, desktop_only},
      {"", desktop_only},
      {" , ,", desktop_only},
      {"http://a.test, ,http://b.test", {"http://a.test", "http://b.test"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("CORS_ORIGINS", row.value);
    EXPECT_EQ(get_backend_settings().cors_origins, row.expected);
  }
}

TEST(BackendSettingsTest, DaemonSwitchIsLowerCasedButNotTrimmed) {
  struct Row {
    std::string value;
    bool expected;
  };
  // " 1" is false because its space is kept.
  const Row rows[] = {{"TRUE", true}, {"yes", true}, {" 1", false}, {"0", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    ScopedEnv env;
    env.set("DISABLE_AUTO_DAEMON", row.value);
    EXPECT_EQ(get_backend_settings().disable_auto_daemon, row.expected);
  }
}

TEST(BackendSettingsTest, EmptyLogValuesStayEmpty) {
  ScopedEnv env;
  env.set("LOG_LEVEL", "").set("LOG_FILE", "");
  auto settings = get_backend_settings();
  EXPECT_EQ(settings.log_level, "");
  EXPECT_EQ(settings.log_file, "");
  // Defaults apply only to unset variables, unlike the origins list, where empty counts as unset.
  env.set("LOG_LEVEL", std::nullopt).set("LOG_FILE", std::nullopt);
  EXPECT_EQ(get_backend_settings().log_level, "INFO");
  EXPECT_EQ(get_backend_settings().log_file, "logs/vellumor.log");
}

TEST(BackendSettingsTest, UrlBuilders) {
  EXPECT_EQ(stats_api_url(""), "/api/stats");
  EXPECT_EQ(stats_api_url("global"), "/api/stats/global");
  EXPECT_EQ(stats_api_url("/global"), "/api/stats/global");
  EXPECT_EQ(bible_generation_status_url("n1"), "/api/v1/bible/novels/n1/bible/status");
}

}  // namespace
}  // namespace vellumor::interfaces
