#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::runtime {

struct MetricPoint {
  std::string name;
  double value = 0.0;
  double timestamp = 0.0;  // seconds since the epoch
  std::map<std::string, std::string> tags;
};

using MetricTags = std::optional<std::map<std::string, std::string>>;

// `count`, and when it is not 0 `min`, `max`, `avg`, `p50`, `p95`, `p99`.
using MetricSummary = nlohmann::ordered_json;

// The value at index floor(count * p / 100) of the sorted values, clamped to
// the last index; 0.0 for no values.
double metric_percentile(std::vector<double> values, double p);

// Short in-memory series of measurements per name (at most 1000 points each),
// fixed alert rules per name, windowed summaries and a plain-text metrics
// exposition of them.
//
// Thread safety: every operation from any thread. Alert handlers run on the
// recording thread, outside the lock.
class MetricsCollector {
 public:
  static constexpr std::size_t kMaxPointsPerName = 1000;
  static constexpr double kDefaultWindowSeconds = 300.0;

  using AlertHandler = std::function<void(const nlohmann::ordered_json& alert)>;
  // Seconds since the epoch.
  using Clock = std::function<double()>;

  // `retention_seconds` 0 gives 3600.
  explicit MetricsCollector(double retention_seconds = 0.0, Clock clock = nullptr);

  void record(std::string_view name, double value, const MetricTags& tags = std::nullopt);
  void increment(std::string_view name, double value = 1.0, const MetricTags& tags = std::nullopt) {
    record(name, value, tags);
  }
  void gauge(std::string_view name, double value, const MetricTags& tags = std::nullopt) {
    record(name, value, tags);
  }

  // Records the seconds from its creation to its end under the name, also
  // when the scope ends by an exception.
  class Timing {
   public:
    Timing(MetricsCollector& collector, std::string name, MetricTags tags);
    Timing(Timing&& other) noexcept;
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;
    Timing& operator=(Timing&&) = delete;
    ~Timing();

   private:
    MetricsCollector* collector_;
    std::string name_;
    MetricTags tags_;
    double started_;
  };
  [[nodiscard]] Timing time_it(std::string name, MetricTags tags = std::nullopt);

  void register_alert_handler(AlertHandler handler);

  // The name's points; with a start time other than 0 only those stamped at or after it.
  std::vector<MetricPoint> get_metrics(std::string_view name, double start_time = 0.0) const;
  MetricSummary get_summary(std::string_view name,
                            double window_seconds = kDefaultWindowSeconds) const;
  // Every name ever recorded, in order of first recording.
  nlohmann::ordered_json get_all_summaries() const;
  // Drops points older than the retention; names stay known.
  void cleanup_old_metrics();
  // "# TYPE", "# HELP" and the count/min/max/avg/p50/p95/p99 lines of every
  // name with points in the last 300 s; empty text when there are none.
  std::string export_plain_text() const;

 private:
  void check_alert(std::string_view name, double value, const MetricTags& tags);
  std::vector<double> window_values(std::string_view name, double window_seconds) const;

  // Immutable after construction.
  const double retention_seconds_;
  const Clock clock_;

  mutable std::recursive_mutex mu_;
  std::map<std::string, std::deque<MetricPoint>, std::less<>> series_;  // Guarded by mu_.
  std::vector<std::string> names_in_order_;                             // Guarded by mu_.
  std::vector<AlertHandler> handlers_;                                  // Guarded by mu_.
};

// The process's collector, created on first use.
MetricsCollector& get_metrics_collector();

}  // namespace vellumor::runtime
