#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace vellumor::config {
struct LoggingEnvironmentSettings;
}

// Process-wide logging set-up: console on standard error, the optional
// rotating UTF-8 file, the HTTP access logger, and extra sinks (the in-memory
// log ring). May run more than once; each run replaces the handlers.
namespace vellumor::logging {

// Installs the handlers at `level` (a level number, see log_levels.h). An
// empty `log_file` means no file. `environment` is read from the process
// environment when null.
// Throws std::invalid_argument("log_file cannot be empty") for a blank path,
// and std::filesystem / std::system_error when its folder or file cannot be
// created.
void setup_logging(int level, const std::string& log_file,
                   const config::LoggingEnvironmentSettings* environment = nullptr);

// The level last installed (INFO before any set-up).
int current_level();

// A sink that receives every record of every logger from now on, across
// later set-ups (the log ring). Its level is left to the caller.
void add_persistent_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Records logged on this thread while the scope lives carry `pid` instead of
// this process's own: lines another process (the worker) sent to be written
// here keep the process that wrote them.
class ForeignPidScope {
 public:
  explicit ForeignPidScope(long pid);
  ForeignPidScope(const ForeignPidScope&) = delete;
  ForeignPidScope& operator=(const ForeignPidScope&) = delete;
  ~ForeignPidScope();

 private:
  long previous_;
};

// The HTTP server's access logger (console access format, plus the file).
// Its lines are written by a thread of their own, in the order they were
// logged; one that finds a few seconds' worth still waiting is dropped, and
// a warning says how many were. flush_and_close_all() writes what waits.
std::shared_ptr<spdlog::logger> get_access_logger();

// Flushes every handler and closes the log file (before a forced exit).
void flush_and_close_all();

// Five lines of ASCII art that spell the product name.
const std::vector<std::string>& vellumor_logo();

using BannerFields = std::vector<std::pair<std::string, std::string>>;

struct BannerOptions {
  bool with_logo = true;  // the product logo above the title
  int level = 20;         // level of every banner line
};

// A framed block: dashed border, logo lines, title, one line per field
// ("  Label:      value"), dashed border. `where` is the caller's location.
void log_lifecycle_banner(spdlog::logger& logger, std::string_view title,
                          const BannerFields& fields, const BannerOptions& options,
                          spdlog::source_loc where);

// The banner's lines without logging them (its border width follows the
// widest line, at least 44 and at most 88 dashes).
std::vector<std::string> banner_lines(std::string_view title, const BannerFields& fields,
                                      bool with_logo);

}  // namespace vellumor::logging

#define VLOG_BANNER(logger, title, fields, options) \
  ::vellumor::logging::log_lifecycle_banner(        \
      *(logger), title, fields, options, spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION})
