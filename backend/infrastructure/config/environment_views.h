#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Read-only views of the environment switches that other subsystems ask for,
// one small record per concern. Each `from_env` reads anew and never throws.
namespace vellumor::config {

struct DAGEnvironmentSettings {
  bool enabled = false;  // ENABLE_DAG_ENGINE
  static DAGEnvironmentSettings from_env();
};

inline constexpr std::string_view STORY_PIPELINE_MODE_ENV = "VELLUMOR_USE_STORY_PIPELINE";

struct StoryPipelineEnvironmentSettings {
  std::string raw_mode;         // trimmed value, "" when unset
  std::string normalized_mode;  // raw_mode lower-cased

  // "off", "full" or "writing".
  std::string mode() const;
  bool is_unset() const { return normalized_mode.empty(); }
  bool is_unknown() const;

  static StoryPipelineEnvironmentSettings from_env();
};

struct StreamingEnvironmentSettings {
  bool verbose_chunks = false;  // VELLUMOR_VERBOSE_STREAMING
  static StreamingEnvironmentSettings from_env();
};

enum class OsKind { kWindows, kMacOS, kOther };

OsKind current_os();

struct ExportFontEnvironmentSettings {
  std::string cjk_font_path;                // VELLUMOR_EXPORT_CJK_FONT, trimmed
  std::string windows_dir = "C:\\Windows";  // WINDIR, unchanged
  OsKind os_name = current_os();

  // Candidate font files in order; existence is not tested here.
  std::vector<std::string> cjk_font_paths() const;
  // Faces that draw what a CJK text font lacks (emoji, symbols), in order;
  // existence is not tested here.
  std::vector<std::string> fallback_font_paths() const;

  static ExportFontEnvironmentSettings from_env();
};

struct LoggingEnvironmentSettings {
  bool debug_http = false;          // DEBUG_HTTP
  std::string color_mode = "auto";  // LOG_COLOR, trimmed and lower-cased
  bool no_color = false;            // NO_COLOR set to anything non-empty
  long long max_bytes = 10485760;   // LOG_MAX_BYTES; negative -> 0; 0 never rolls
  long long backup_count = 5;       // LOG_BACKUP_COUNT; negative -> 0

  // Colour decision for a stream that is (or is not) a terminal.
  bool should_use_color(bool stream_is_terminal) const;
  // The same for standard error.
  bool should_use_color() const;

  static LoggingEnvironmentSettings from_env();
};

struct DataDirectoryEnvironmentSettings {
  std::string prod_data_dir;         // VELLUMOR_PROD_DATA_DIR, trimmed
  std::string legacy_prod_data_dir;  // DRAFTWELL_PROD_DATA_DIR, trimmed
  std::string appdata_dir;           // APPDATA, trimmed
  std::string xdg_data_home;         // XDG_DATA_HOME, trimmed
  OsKind platform = current_os();
  // This native program is always the packaged form of the backend.
  bool frozen = true;
  std::string app_identifier;

  // The new name wins; the legacy name serves when the new one is blank.
  const std::string& prod_data_dir_raw() const;

  // The per-user data folder of the packaged program under `home`
  // (the user's home folder when empty).
  std::filesystem::path frozen_fallback_data_dir(const std::filesystem::path& home = {}) const;

  static DataDirectoryEnvironmentSettings from_env();
};

}  // namespace vellumor::config
