/*
 * Filters and formats log lines for standard error. configure parses a comma-separated filter into
 * directives and swaps them in under a mutex, enabled looks up the most specific directive for a
 * target, and write prints one line with a UTC time. write does no filtering, so a caller has to
 * ask enabled first. Until configure runs, the level is info without colour.
 */
#include "platform/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace vellumor::desktop::log {

namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

std::mutex g_mu;
std::vector<Directive> g_directives = {{"", Level::kInfo}};  // guarded by g_mu
bool g_colour = false;                                       // guarded by g_mu

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// Ignores case and leaves `level` untouched when the name is unknown.
bool parse_level(std::string_view text, Level& level) {
  std::string lower;
  for (char ch : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::pair<const char*, Level> kNames[] = {
      {"off", Level::kOff},   {"error", Level::kError}, {"warn", Level::kWarn},
      {"info", Level::kInfo}, {"debug", Level::kDebug}, {"trace", Level::kTrace}};
  for (const auto& [name, value] : kNames) {
    if (lower == name) {
      level = value;
      return true;
    }
  }
  return false;
}

// Names are padded to five characters so that the targets line up.
const char* level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN ";
    case Level::kInfo:
      return "INFO ";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
    case Level::kOff:
      break;
  }
  return "";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    default:
      return "\x1b[36m";
  }
}

}  // namespace

// With "warn,net=debug", target "net::http" logs up to debug and the others up to warn. A bare
// word that is no level name counts as a target at trace. A filter without a usable directive
// falls back to info.
void configure(std::string_view filter, std::string_view style) {
  std::vector<Directive> directives;
  bool has_default = false;
  std::size_t start = 0;
  while (start <= filter.size()) {
    std::size_t comma = filter.find(',', start);
    std::string part = trim(filter.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Moving past the end stops the loop after the last part; a trailing comma only yields an
    // empty part, which is skipped.
    start = comma == std::string_view::npos ? filter.size() + 1 : comma + 1;
    if (part.empty()) continue;
    Level level;
    std::size_t equals = part.find('=');
    if (equals == std::string::npos) {
      if (parse_level(part, level)) {
        directives.push_back({"", level});
        has_default = true;
      } else {
        directives.push_back({part, Level::kTrace});
      }
      continue;
    }
    std::string target = trim(std::string_view(part).substr(0, equals));
    if (target.empty() || !parse_level(trim(std::string_view(part).substr(equals + 1)), level)) {
      std::fprintf(stderr, "warning: invalid log filter directive '%s', ignoring it\n",
                   part.c_str());
      continue;
    }
    directives.push_back({target, level});
  }
  // Only target directives: every other target is silent.
  if (!has_default) directives.push_back({"", directives.empty() ? Level::kInfo : Level::kOff});
  // Any style other than "always" or "never" colours the output only when standard error is a
  // terminal.
  bool colour = style == "always" ? true : style == "never" ? false : ::isatty(STDERR_FILENO) == 1;
  // Parsing is finished by now, so loggers wait only for the swap.
  std::lock_guard lock(g_mu);
  g_directives = std::move(directives);
  g_colour = colour;
}

void init_from_env() {
  const char* filter = std::getenv("VELLUMOR_LOG");
  const char* style = std::getenv("VELLUMOR_LOG_STYLE");
  configure(filter != nullptr ? filter : "info", style != nullptr ? style : "auto");
}

// The longest matching target wins, and among equals the later one: "info,debug" means debug.
bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mu);
  const Directive* best = nullptr;
  for (const Directive& directive : g_directives) {
    // A target matches whole "::" segments: "net" covers "net" and "net::http" but not "network".
    bool matches = directive.target.empty() ||
                   (target.substr(0, directive.target.size()) == directive.target &&
                    (target.size() == directive.target.size() ||
                     target.substr(directive.target.size(), 2) == "::"));
    if (matches && (best == nullptr || directive.target.size() >= best->target.size()))
      best = &directive;
  }
  // Relies on kOff having the lowest value and on values rising with verbosity.
  return best != nullptr && level != Level::kOff &&
         static_cast<int>(level) <= static_cast<int>(best->level);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line;
  {
    // The lock protects g_colour while the line is built and is released before the output, so
    // slow output does not hold up enabled.
    std::lock_guard lock(g_mu);
    if (g_colour) {
      line = fmt::format("[{} {}{}\x1b[0m {}] {}\n", stamp, level_colour(level), level_name(level),
                         target, message);
    } else {
      line = fmt::format("[{} {} {}] {}\n", stamp, level_name(level), target, message);
    }
  }
  // One call for the whole line keeps lines of different threads from mixing, since stdio locks
  // the stream for each call.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vellumor::desktop::log
