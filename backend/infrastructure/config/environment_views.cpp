/*
 * Turns environment variables into small typed records and answers the questions that depend on
 * them, such as pipeline mode, font candidates, log colour and data folder. The from_env functions
 * read and normalise the text once; the other methods then decide from the record's fields, so a
 * record can also be filled by hand. Two exceptions look outside the record: the parameterless
 * should_use_color asks about the terminal, and frozen_fallback_data_dir reads HOME when given no
 * home.
 */
#include "infrastructure/config/environment_views.h"

#include <unistd.h>

#include <array>
#include <charconv>

#include "common/app_identity.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"

namespace vellumor::config {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (auto option : options) {
    if (value == option) return true;
  }
  return false;
}

// Integer setting: negative clamps to 0, unparsable gives the default.
long long int_setting(const char* name, long long fallback) {
  auto value = env::get(name);
  if (!value) return fallback;
  std::string trimmed = text::strip(*value);
  std::string_view digits = trimmed;
  // from_chars accepts no leading plus sign, so it is removed to let "+5" read as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long parsed = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // Trailing text and overflow count as unparsable: "10MB" gives the default, not 10.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return fallback;
  return parsed < 0 ? 0 : parsed;
}

// An unset or empty HOME gives the root folder, so callers still have a base to append to.
std::filesystem::path home_folder() {
  auto home = env::get("HOME");
  return home && !home->empty() ? std::filesystem::path(*home) : std::filesystem::path("/");
}

}  // namespace

// Decided when the program is built, not when it runs.
OsKind current_os() {
#if defined(_WIN32)
  return OsKind::kWindows;
#elif defined(__APPLE__)
  return OsKind::kMacOS;
#else
  return OsKind::kOther;
#endif
}

DAGEnvironmentSettings DAGEnvironmentSettings::from_env() {
  return {env::truthy("ENABLE_DAG_ENGINE")};
}

// Whatever is in neither list ends as "writing": an empty value, "1", "on" and also a misspelt
// word, which is_unknown can tell apart.
std::string StoryPipelineEnvironmentSettings::mode() const {
  if (one_of(normalized_mode, {"0", "no", "off", "false", "legacy"})) return "off";
  if (one_of(normalized_mode, {"all", "full", "engine"})) return "full";
  return "writing";
}

// Must list every word that mode recognises plus the accepted names for "writing"; a word added
// only to mode would be reported as unknown.
bool StoryPipelineEnvironmentSettings::is_unknown() const {
  return !normalized_mode.empty() &&
         !one_of(normalized_mode, {"0", "1", "no", "on", "all", "off", "yes", "full", "true",
                                   "false", "engine", "legacy", "writing"});
}

StoryPipelineEnvironmentSettings StoryPipelineEnvironmentSettings::from_env() {
  StoryPipelineEnvironmentSettings s;
  s.raw_mode = env::trimmed(STORY_PIPELINE_MODE_ENV);
  s.normalized_mode = text::to_lower(s.raw_mode);
  return s;
}

StreamingEnvironmentSettings StreamingEnvironmentSettings::from_env() {
  return {env::truthy("VELLUMOR_VERBOSE_STREAMING")};
}

std::vector<std::string> ExportFontEnvironmentSettings::cjk_font_paths() const {
  std::vector<std::string> paths;
  // The configured font goes first so that it is preferred over the system candidates.
  if (!cjk_font_path.empty()) paths.push_back(cjk_font_path);
  if (os_name == OsKind::kWindows) {
    std::filesystem::path fonts = std::filesystem::path(windows_dir) / "Fonts";
    for (const char* file : {"msyh.ttf", "simhei.ttf", "simsun.ttc", "msyh.ttc", "simkai.ttf"}) {
      paths.push_back((fonts / file).string());
    }
    return paths;
  }
  // Used for every system but Windows, macOS included.
  paths.emplace_back("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  paths.emplace_back("/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttf");
  paths.emplace_back("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  return paths;
}

std::vector<std::string> ExportFontEnvironmentSettings::fallback_font_paths() const {
  if (os_name == OsKind::kWindows) {
    const std::filesystem::path fonts = std::filesystem::path(windows_dir) / "Fonts";
    return {(fonts / "seguiemj.ttf").string(), (fonts / "seguisym.ttf").string()};
  }
  return {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
          "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"};
}

ExportFontEnvironmentSettings ExportFontEnvironmentSettings::from_env() {
  ExportFontEnvironmentSettings s;
  s.cjk_font_path = env::trimmed("VELLUMOR_EXPORT_CJK_FONT");
  // Only an unset WINDIR gives the default; one set to an empty string stays empty.
  s.windows_dir = env::get_or("WINDIR", "C:\\Windows");
  return s;
}

bool LoggingEnvironmentSettings::should_use_color(bool stream_is_terminal) const {
  // An explicit LOG_COLOR beats NO_COLOR, which beats the terminal test: "always" colours even
  // with NO_COLOR=1. "auto" and unrecognised words fall through to the later rules.
  if (one_of(color_mode, {"1", "yes", "true", "always"})) return true;
  if (one_of(color_mode, {"0", "no", "false", "never"})) return false;
  if (no_color) return false;
  return stream_is_terminal;
}

bool LoggingEnvironmentSettings::should_use_color() const {
  return should_use_color(::isatty(STDERR_FILENO) == 1);
}

LoggingEnvironmentSettings LoggingEnvironmentSettings::from_env() {
  LoggingEnvironmentSettings s;
  s.debug_http = env::truthy("DEBUG_HTTP");
  std::string mode = text::ascii_lower(env::trimmed("LOG_COLOR"));
  // A blank LOG_COLOR is the same as an unset one.
  s.color_mode = mode.empty() ? "auto" : mode;
  auto no_color = env::get("NO_COLOR");
  s.no_color = no_color && !no_color->empty();
  s.max_bytes = int_setting("LOG_MAX_BYTES", 10485760);
  s.backup_count = int_setting("LOG_BACKUP_COUNT", 5);
  return s;
}

// Returns a reference to a member, so it must not outlive this record.
const std::string& DataDirectoryEnvironmentSettings::prod_data_dir_raw() const {
  return prod_data_dir.empty() ? legacy_prod_data_dir : prod_data_dir;
}

std::filesystem::path DataDirectoryEnvironmentSettings::frozen_fallback_data_dir(
    const std::filesystem::path& home) const {
  // home replaces only the base folder: a non-empty appdata_dir or xdg_data_home still takes
  // precedence on its platform.
  const std::filesystem::path base = home.empty() ? home_folder() : home;
  switch (platform) {
    case OsKind::kWindows: {
      std::filesystem::path roaming =
          appdata_dir.empty() ? base / "AppData" / "Roaming" : std::filesystem::path(appdata_dir);
      return roaming / app_identifier / "data";
    }
    case OsKind::kMacOS:
      return base / "Library" / "Application Support" / app_identifier / "data";
    case OsKind::kOther:
      break;
  }
  // XDG: the data home when the session names one, else ~/.local/share.
  std::filesystem::path data_home =
      xdg_data_home.empty() ? base / ".local" / "share" : std::filesystem::path(xdg_data_home);
  return data_home / app_identifier / "data";
}

DataDirectoryEnvironmentSettings DataDirectoryEnvironmentSettings::from_env() {
  DataDirectoryEnvironmentSettings s;
  s.prod_data_dir = env::trimmed("VELLUMOR_PROD_DATA_DIR");
  s.legacy_prod_data_dir = env::trimmed("DRAFTWELL_PROD_DATA_DIR");
  s.appdata_dir = env::trimmed("APPDATA");
  s.xdg_data_home = env::trimmed("XDG_DATA_HOME");
  // The identifier is filled in here only; a default-constructed record leaves it empty, and the
  // folder name with it.
  s.app_identifier = std::string(kAppIdentifier);
  return s;
}

}  // namespace vellumor::config
