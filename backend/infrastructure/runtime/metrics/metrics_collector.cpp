/*
 * Keeps a bounded series of time-stamped points per name and works out statistics only when asked.
 * A recorded value is stamped, appended under mu_, and then, with the lock released, compared with
 * the rule table, which may log and call the registered handlers. Readers copy what they need
 * under the lock and compute on the copy, so a summary does not hold up recording threads. Series
 * shrink in two ways: record trims by number of points, cleanup_old_metrics by age when it is
 * called.
 */
#include "infrastructure/runtime/metrics/metrics_collector.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace {

auto metrics_collector_log() {
  static auto log = logging::get_logger("infrastructure.runtime.metrics");
  return log;
}

// The views point at string literals, so they stay valid for the whole run. Time thresholds are in
// seconds (0.5 is the 500ms of its message); persistence_queue_depth is a plain count.
struct AlertRule {
  std::string_view name;
  double threshold;
  std::string_view threshold_text;  // as the rule is written, for the log line
  std::string_view message;
  std::string_view severity;
};

// Every rule tests "greater than".
constexpr std::array<AlertRule, 5> kAlertRules{{
    {"db_lock_wait_time", 1.0, "1.0", "数据库锁等待超过 1 秒", "warning"},
    {"api_response_time", 0.5, "0.5", "API 响应超过 500ms", "warning"},
    {"persistence_queue_depth", 100, "100", "持久化队列积压超过 100", "warning"},
    {"daemon_loop_time", 10.0, "10.0", "守护进程轮询周期超过 10 秒", "warning"},
    {"db_connection_wait_time", 0.1, "0.1", "数据库连接等待超过 100ms", "info"},
}};

// Points into the constant table, so the result never dangles. Null is the ordinary answer for a
// name without a rule.
const AlertRule* find_rule(std::string_view name) {
  for (const auto& rule : kAlertRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace

// Takes a copy because sorting reorders it. For 10, 20, 30, 40 the 50th percentile is index 4 * 50
// / 100 = 2, so 30 and not the midpoint 25; the 100th gives index 4, clamped to 3, so 40. p must
// not be negative, since the index is unsigned.
double metric_percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(static_cast<double>(values.size()) * p / 100.0);
  return values[std::min(index, values.size() - 1)];
}

// A negative retention gives 3600 as well, and an empty clock falls back to the system time. The
// clock is called without mu_, so one passed in must bear calls from several threads at once.
MetricsCollector::MetricsCollector(double retention_seconds, Clock clock)
    : retention_seconds_(retention_seconds > 0 ? retention_seconds : 3600.0),
      clock_(clock ? std::move(clock) : Clock([] { return timestamps::epoch_seconds(); })) {}

void MetricsCollector::record(std::string_view name, double value, const MetricTags& tags) {
  // Built before locking to keep the locked part short. The stamp is therefore taken outside the
  // lock, and threads recording together may append slightly out of time order.
  MetricPoint point{std::string(name), value, clock_(),
                    tags.value_or(std::map<std::string, std::string>{})};
  {
    std::lock_guard lock(mu_);
    auto it = series_.find(name);
    if (it == series_.end()) {
      it = series_.emplace(std::string(name), std::deque<MetricPoint>{}).first;
      // Added in the same locked step that creates the series, so each name appears once. The map
      // sorts by name; this list keeps the order of first recording.
      names_in_order_.emplace_back(name);
    }
    it->second.push_back(std::move(point));
    // One point was added, so dropping one is enough: the 1001st pushes out the oldest.
    if (it->second.size() > kMaxPointsPerName) it->second.pop_front();
  }
  // Runs after the lock is released, so a slow handler does not block other threads.
  check_alert(name, value, tags);
}

void MetricsCollector::check_alert(std::string_view name, double value, const MetricTags& tags) {
  const AlertRule* rule = find_rule(name);
  // A value equal to the threshold raises nothing: a db_lock_wait_time of 1.0 is silent, 1.01
  // alerts. Written this way, a NaN is silent too.
  if (rule == nullptr || !(value > rule->threshold)) return;
  // Tags are null here when none were given, whereas the stored point then has an empty map. The
  // timestamp is local time as text, not the epoch seconds of the points.
  nlohmann::ordered_json alert{
      {"name", name},
      {"value", value},
      {"threshold", rule->threshold},
      {"message", rule->message},
      {"severity", rule->severity},
      {"tags", tags ? nlohmann::ordered_json(*tags) : nlohmann::ordered_json()},
      {"timestamp", timestamps::iso_local_naive()}};
  // A severity other than "error" or "warning" is logged as info.
  auto level = rule->severity == "error"     ? spdlog::level::err
               : rule->severity == "warning" ? spdlog::level::warn
                                             : spdlog::level::info;
  VLOG_AT(metrics_collector_log(), level, "告警: {} | {}={:.2f} > {}", rule->message, name, value,
          rule->threshold_text);
  // The handlers are called from a copy, so one may register another while running; the new one is
  // first called for the next alert.
  std::vector<AlertHandler> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = handlers_;
  }
  for (const auto& handler : handlers) {
    // Each handler has its own try block, so a throwing one neither stops the rest nor reaches the
    // caller of record.
    try {
      handler(alert);
    } catch (const std::exception& e) {
      VLOG_ERROR(metrics_collector_log(), "告警处理器异常: {}", e.what());
    } catch (...) {
      VLOG_ERROR(metrics_collector_log(), "告警处理器异常: unknown error");
    }
  }
}

// Holds a plain pointer, so the collector must outlive the timing. started_ is declared last and
// so read last, which keeps the moves of name and tags out of the measured time.
MetricsCollector::Timing::Timing(MetricsCollector& collector, std::string name, MetricTags tags)
    : collector_(&collector),
      name_(std::move(name)),
      tags_(std::move(tags)),
      started_(collector.clock_()) {}

MetricsCollector::Timing::Timing(Timing&& other) noexcept
    : collector_(other.collector_),
      name_(std::move(other.name_)),
      tags_(std::move(other.tags_)),
      started_(other.started_) {
  // The null pointer tells the moved-from object's destructor to record nothing, so one timing
  // yields one point.
  other.collector_ = nullptr;
}

// Goes through record, so the alert rules apply: an api_response_time started at 100.0 and ended
// at 100.7 records about 0.7, exceeds 0.5 and runs the handlers inside this destructor.
MetricsCollector::Timing::~Timing() {
  if (collector_ == nullptr) return;
  try {
    collector_->record(name_, collector_->clock_() - started_, tags_);
  } catch (...) {
    // A timing must never turn an unwinding scope into a termination.
  }
}

// The result must be kept in a variable for the scope being measured; dropped at once, it records
// almost no time.
MetricsCollector::Timing MetricsCollector::time_it(std::string name, MetricTags tags) {
  return Timing(*this, std::move(name), std::move(tags));
}

// Handlers cannot be removed again, so whatever one captures must live as long as the collector is
// recording.
void MetricsCollector::register_alert_handler(AlertHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

std::vector<MetricPoint> MetricsCollector::get_metrics(std::string_view name,
                                                       double start_time) const {
  std::vector<MetricPoint> points;
  {
    std::lock_guard lock(mu_);
    auto it = series_.find(name);
    if (it == series_.end()) return points;
    points.assign(it->second.begin(), it->second.end());
  }
  // Filtering works on the copy, outside the lock. An unknown name has already returned empty,
  // without creating a series.
  if (start_time != 0.0) {
    std::erase_if(points, [&](const MetricPoint& p) { return p.timestamp < start_time; });
  }
  return points;
}

std::vector<double> MetricsCollector::window_values(std::string_view name,
                                                    double window_seconds) const {
  double since = clock_() - window_seconds;
  std::vector<double> values;
  // Filters here instead of passing `since` as the start time, because a start of exactly 0 would
  // mean "no filter". A point right on the window's edge counts.
  for (const auto& point : get_metrics(name)) {
    if (point.timestamp >= since) values.push_back(point.value);
  }
  return values;
}

// With no points in the window only "count" is present, so callers must check it before reading
// the other keys. The values 1, 2, 3, 4 give avg 2.5, p50 3 and p95 4.
MetricSummary MetricsCollector::get_summary(std::string_view name, double window_seconds) const {
  auto values = window_values(name, window_seconds);
  MetricSummary summary{{"count", values.size()}};
  if (values.empty()) return summary;
  auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
  summary["min"] = *min_it;
  summary["max"] = *max_it;
  summary["avg"] =
      std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  summary["p50"] = metric_percentile(values, 50);
  summary["p95"] = metric_percentile(values, 95);
  summary["p99"] = metric_percentile(values, 99);
  return summary;
}

nlohmann::ordered_json MetricsCollector::get_all_summaries() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    names = names_in_order_;
  }
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  // The lock is taken anew for each name, so the summaries are not a snapshot of one instant. A
  // name without recent points appears with a count of 0.
  for (const auto& name : names) all[name] = get_summary(name);
  return all;
}

// At time 10000 with a retention of 3600 the cutoff is 6400, and a point stamped exactly 6400
// stays. Each series is trimmed from the front up to the first point that is recent enough.
void MetricsCollector::cleanup_old_metrics() {
  double cutoff = clock_() - retention_seconds_;
  std::lock_guard lock(mu_);
  for (auto& [name, points] : series_) {
    while (!points.empty() && points.front().timestamp < cutoff) points.pop_front();
  }
}

std::string MetricsCollector::export_plain_text() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    names = names_in_order_;
  }
  std::string out;
  for (const auto& name : names) {
    auto summary = get_summary(name);
    auto count = summary["count"].get<std::size_t>();
    // Needed before the loop below: an empty summary lacks "min" and the other keys, and
    // converting the resulting null to double would throw.
    if (count == 0) continue;
    out += fmt::format("# TYPE {0} gauge\n# HELP {0} Performance metric: {0}\n{0}_count {1}\n",
                       name, count);
    for (const char* key : {"min", "max", "avg", "p50", "p95", "p99"}) {
      out += fmt::format("{}_{} {:.3f}\n", name, key, summary[key].get<double>());
    }
    out += "\n";
  }
  // Lines are joined by single line feeds: the last block's empty line is not
  // followed by another feed.
  if (!out.empty()) out.pop_back();
  return out;
}

// A local static is initialised once even when threads race for the first call. It uses the
// default retention and the system clock.
MetricsCollector& get_metrics_collector() {
  static MetricsCollector collector;
  return collector;
}

}  // namespace vellumor::runtime
