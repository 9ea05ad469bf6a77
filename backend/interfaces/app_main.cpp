#include "interfaces/app_main.h"

#include <filesystem>
#include <optional>

#include "common/time/timestamps.h"
#include "infrastructure/config/dotenv.h"
#include "infrastructure/config/env.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/log_levels.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"

namespace vellumor::interfaces {

namespace {

std::optional<StartState> g_state;

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// The default log file is relative to the working directory. A packaged
// program may be started where nothing can be written: then, and only when
// LOG_FILE was not given, the log goes to the data folder instead.
std::string install_logging(int level, const std::string& log_file) {
  try {
    logging::setup_logging(level, log_file);
    return log_file;
  } catch (const std::filesystem::filesystem_error&) {
    if (env::get("LOG_FILE")) throw;
  } catch (const std::system_error&) {
    if (env::get("LOG_FILE")) throw;
  }
  std::string fallback = (paths::data_dir() / "logs" / "vellumor.log").string();
  logging::setup_logging(level, fallback);
  return fallback;
}

}  // namespace

const StartState& run_start_sequence() {
  config::configure_huggingface_process_environment();
  try {
    config::load_env();
  } catch (const std::exception&) {
    // A broken .env must not stop the service; the lines read so far stay.
  }
  StartState state;
  state.settings = get_backend_settings();
  state.log_level =
      logging::parse_log_level(std::optional<std::string_view>(state.settings.log_level));
  state.log_file = install_logging(state.log_level, state.settings.log_file);
  state.startup_time = timestamps::epoch_seconds();

  auto log = logging::get_logger(logging::kAppLoggerName);
  std::error_code error;
  logging::BannerFields fields = {
      {"Release", state.settings.release_version},
      {"Build", state.settings.build_id},
      {"Time", local_time_text()},
      {"Log level", std::string(logging::level_name(state.log_level))},
      {"Log file", state.log_file},
      {"Runtime", "C++20 native (g++ " __VERSION__ ")"},
      {"Workdir", std::filesystem::current_path(error).string()},
  };
  VLOG_BANNER(log, "Vellumor service is starting", fields, logging::BannerOptions{});
  g_state = std::move(state);
  return *g_state;
}

const StartState& start_state() { return *g_state; }

}  // namespace vellumor::interfaces
