/*
 * Builds the sinks that log records go to and keeps them, with the named loggers, in one
 * process-wide registry. Ordinary loggers hold a distributing sink whose list setup_logging
 * replaces, so loggers handed out earlier follow the new configuration. Access records pass
 * through an AsyncSink to a second distributing sink. Both routes share one file sink, and sinks
 * added as persistent outlast a new set-up. On shutdown, flush_and_close_all drains the access
 * queue before it lets go of the file.
 */
#include "infrastructure/logging/logging_setup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/url_credentials.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/logging/async_sink.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/log_levels.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/rotating_file.h"

namespace vellumor::logging {

namespace {

namespace fs = std::filesystem;

int level_number(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return kDebug;
    case spdlog::level::info:
      return kInfo;
    case spdlog::level::warn:
      return kWarning;
    case spdlog::level::err:
      return kError;
    case spdlog::level::critical:
      return kCritical;
    default:
      return kCritical + 10;
  }
}

// Rounds a number between two levels up to the stricter one: 25 becomes warn. Anything above 50
// turns logging off, while 0 still gives debug.
spdlog::level::level_enum spdlog_level(int number) {
  if (number <= kDebug) return spdlog::level::debug;
  if (number <= kInfo) return spdlog::level::info;
  if (number <= kWarning) return spdlog::level::warn;
  if (number <= kError) return spdlog::level::err;
  if (number <= kCritical) return spdlog::level::critical;
  return spdlog::level::off;
}

thread_local long foreign_pid = 0;  // 0: this process's own record

// The result borrows its text from msg, or from a thread-local buffer when a password was hidden,
// so it must be used before msg goes away or this thread converts another record.
LogRecord to_record(const spdlog::details::log_msg& msg) {
  static const long own_pid = static_cast<long>(::getpid());
  LogRecord record;
  record.time = msg.time;
  record.level = level_number(msg.level);
  record.logger = std::string_view(msg.logger_name.data(), msg.logger_name.size());
  record.message = std::string_view(msg.payload.data(), msg.payload.size());
  // A model endpoint's password quoted in a message never reaches the log.
  if (text::has_url_credentials(record.message)) {
    thread_local std::string hidden;
    hidden = text::hide_url_passwords(record.message);
    record.message = hidden;
  }
  record.file = msg.source.filename ? msg.source.filename : "";
  record.line = msg.source.line;
  record.pid = foreign_pid != 0 ? foreign_pid : own_pid;
  return record;
}

void write_stderr(const std::string& line) {
  // A closed or missing standard error drops the record: logging must never
  // take the service down.
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Console handler on standard error in the console or access format.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(bool color, bool access_format) : color_(color), access_format_(access_format) {}
  // A set-up that replaced this sink within a batch: its lines still go out.
  ~ConsoleSink() override { flush_(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogRecord record = to_record(msg);
    std::string line =
        access_format_ ? format_access_line(record, color_) : format_console_line(record, color_);
    // Off the writer thread a line is written at once. On it, lines gather in pending_ until
    // flush_, so a batch costs one write; base_sink holds its mutex around both methods, which
    // guards pending_.
    if (!AsyncSink::on_writer_thread()) return write_stderr(line);
    pending_ += line;
    pending_.push_back('\n');
  }
  void flush_() override {
    if (!pending_.empty()) {
      std::fwrite(pending_.data(), 1, pending_.size(), stderr);
      pending_.clear();
    }
    std::fflush(stderr);
  }

 private:
  const bool color_;
  const bool access_format_;
  std::string pending_;  // lines of a batch, written at its flush
};

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(const fs::path& path, long long max_bytes, long long backup_count)
      : file_(path, max_bytes, backup_count) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    file_.write_line(format_file_line(to_record(msg)), !AsyncSink::on_writer_thread());
  }
  void flush_() override { file_.flush(); }

 private:
  RotatingFile file_;
};

// The model HTTP client (a line per exchange) and the providers (a line per
// stream event), kept at WARNING unless DEBUG_HTTP is set.
constexpr std::string_view kHttpClientLoggers[] = {"llm.http", "llm.openai", "llm.anthropic",
                                                   "llm.gemini"};

// Access lines waiting for their writer: a few seconds of a crowd's requests,
// some 2 MB at most.
constexpr std::size_t kAccessQueueRecords = 8192;

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Must be declared before access_writer, whose initialiser uses it: members are initialised in
  // declaration order.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> access_sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Every request writes an access line: written to the console and the
  // file on the request's thread, under their locks, they were a third of
  // the cost of a short request. A thread of their own writes them.
  std::shared_ptr<AsyncSink> access_writer =
      std::make_shared<AsyncSink>(access_sinks, kAccessQueueRecords);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> persistent;                 // guarded by mu
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;  // guarded by mu
  std::map<std::string, int, std::less<>> level_overrides;                      // guarded by mu
  std::atomic<int> level{kInfo};
  std::shared_ptr<spdlog::logger> access_logger;

  Registry() {
    root_sinks->add_sink(std::make_shared<ConsoleSink>(/*color=*/false, /*access_format=*/false));
    access_sinks->add_sink(std::make_shared<ConsoleSink>(/*color=*/false, /*access_format=*/true));
    access_logger = std::make_shared<spdlog::logger>(std::string(kAccessLoggerName), access_writer);
  }

  // Call with mu held. An override can raise a logger's threshold but not lower it: WARNING (30)
  // wins over a global DEBUG (10), and a global ERROR (40) wins over WARNING.
  int level_for(std::string_view name) {
    auto it = level_overrides.find(name);
    return it == level_overrides.end() ? level.load() : std::max(level.load(), it->second);
  }
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers outlive static teardown
  return *instance;
}

}  // namespace

// The lock covers both lookup and insertion, so two threads asking for a new name get the same
// logger. The access logger has its own sinks and stays outside the map.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  if (name == kAccessLoggerName) return reg.access_logger;
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), reg.root_sinks);
  logger->set_level(spdlog_level(reg.level_for(name)));
  reg.loggers.emplace(std::string(name), logger);
  return logger;
}

int current_level() { return registry().level.load(); }

// Checks the level and opens the file before taking the lock, so a bad level, a blank path or an
// unwritable place throws with the previous logging still in place. A failure while the file sink
// itself is built is milder: it is reported on standard error and set-up goes on with the console.
// An empty log_file means no file. A repeated call replaces the console and file sinks of the one
// before.
void setup_logging(int level, const std::string& log_file,
                   const config::LoggingEnvironmentSettings* environment) {
  level = parse_log_level(level);
  config::LoggingEnvironmentSettings env =
      environment ? *environment : config::LoggingEnvironmentSettings::from_env();
  const bool color = env.should_use_color();

  std::shared_ptr<spdlog::sinks::sink> file_sink;
  if (!log_file.empty()) {
    if (text::is_blank(log_file)) throw std::invalid_argument("log_file cannot be empty");
    fs::path path(log_file);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    {
      // Create the file once up front, so an unwritable place fails the set-up.
      std::FILE* probe = std::fopen(path.c_str(), "ab");
      if (probe == nullptr) throw std::system_error(errno, std::generic_category(), log_file);
      std::fclose(probe);
    }
    try {
      file_sink = std::make_shared<FileSink>(path, env.max_bytes, env.backup_count);
    } catch (const std::exception& error) {
      write_stderr(std::string("WARNING: failed to setup file logging: ") + error.what());
    }
  }

  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.level = level;
  const auto sink_level = spdlog_level(level);

  std::vector<std::shared_ptr<spdlog::sinks::sink>> root;
  root.push_back(std::make_shared<ConsoleSink>(color, /*access_format=*/false));
  if (file_sink) root.push_back(file_sink);
  for (auto& sink : root) sink->set_level(sink_level);
  // Appended after the level loop, so persistent sinks keep the level they came with; records that
  // a logger filters out still don't reach them.
  root.insert(root.end(), reg.persistent.begin(), reg.persistent.end());
  reg.root_sinks->set_sinks(root);

  std::vector<std::shared_ptr<spdlog::sinks::sink>> access;
  access.push_back(std::make_shared<ConsoleSink>(color, /*access_format=*/true));
  access.back()->set_level(sink_level);
  // The same object as in root, which already has its level from the loop above; its one mutex
  // orders ordinary and access lines in the file.
  if (file_sink) access.push_back(file_sink);
  access.insert(access.end(), reg.persistent.begin(), reg.persistent.end());
  reg.access_sinks->set_sinks(access);
  reg.access_logger->set_level(sink_level);

  // Rebuilt from scratch, so a changed DEBUG_HTTP setting takes effect in both directions.
  // Existing loggers get their new level in the loop below, later ones in get_logger.
  reg.level_overrides.clear();
  if (!env.debug_http) {
    for (auto name : kHttpClientLoggers) reg.level_overrides.emplace(std::string(name), kWarning);
  }
  for (auto& [name, logger] : reg.loggers) logger->set_level(spdlog_level(reg.level_for(name)));
}

// Scopes can nest, as each puts back the pid it found. The value is thread-local and read in
// to_record, so it marks records formatted on this thread while the scope lives, not those a
// writer thread formats.
ForeignPidScope::ForeignPidScope(long pid) : previous_(foreign_pid) { foreign_pid = pid; }
ForeignPidScope::~ForeignPidScope() { foreign_pid = previous_; }

// The sink is remembered for later set-ups and joins the current lists at once. Nothing here looks
// for duplicates, so a sink added twice would get its records twice.
void add_persistent_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.persistent.push_back(sink);
  reg.root_sinks->add_sink(sink);
  reg.access_sinks->add_sink(sink);
}

std::shared_ptr<spdlog::logger> get_access_logger() { return get_logger(kAccessLoggerName); }

// Flushing must come before the lists are replaced, or queued access lines would arrive at an
// empty list and be lost. The file sink is shared, so both lists have to let go of it. Persistent
// sinks leave the lists too but stay in the registry, and a later setup_logging brings them back;
// until then access lines go nowhere.
void flush_and_close_all() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.root_sinks->flush();
  reg.access_writer->flush();  // the access lines still queued, then their sinks
  // Keep the console so a late record still shows; drop the file handle.
  reg.root_sinks->set_sinks({std::make_shared<ConsoleSink>(false, false)});
  reg.access_sinks->set_sinks({});
}

const std::vector<std::string>& vellumor_logo() {
  static const std::vector<std::string> logo = {
      R"( __   __   _ _                        )", R"( \ \ / /__| | |_  _ _ __  ___ _ _     )",
      R"(  \ V / -_) | | || | '  \/ _ \ '_|    )", R"(   \_/\___|_|_|\_,_|_|_|_\___/_|      )",
      R"(  -- a workbench for long fiction --  )",
  };
  return logo;
}

std::vector<std::string> banner_lines(std::string_view title, const BannerFields& fields,
                                      bool with_logo) {
  std::size_t width = text::code_point_length(title);
  if (with_logo) {
    for (const auto& line : vellumor_logo()) width = std::max(width, text::code_point_length(line));
  }
  for (const auto& [label, value] : fields) {
    width = std::max(width, text::code_point_length(label) + text::code_point_length(value) + 3);
  }
  if (width == 0) width = 20;
  // Four more than the widest entry, kept between 44 and 88: a width of 8 gives 44 dashes, 60
  // gives 64 and 100 gives 88. Longer lines are not cut and run past the border.
  const std::size_t dashes = std::clamp<std::size_t>(width + 4, 44, 88);
  const std::string border(dashes, '-');

  std::vector<std::string> lines;
  lines.push_back(border);
  if (with_logo) lines.insert(lines.end(), vellumor_logo().begin(), vellumor_logo().end());
  lines.emplace_back(title);
  for (const auto& [label, value] : fields)
    lines.push_back("  " + pad_right(label + ":", 12) + " " + value);
  lines.push_back(border);
  return lines;
}

void log_lifecycle_banner(spdlog::logger& logger, std::string_view title,
                          const BannerFields& fields, const BannerOptions& options,
                          spdlog::source_loc where) {
  const auto level = spdlog_level(options.level);
  // Each line is a record of its own, because the formats would write a line break inside a
  // message as a visible escape. The "{}" passes the text as an argument, so braces in a title or
  // value are not read as format fields.
  for (const auto& line : banner_lines(title, fields, options.with_logo)) {
    logger.log(where, level, "{}", line);
  }
}

}  // namespace vellumor::logging
