/*
 * Drives a MetricsCollector through recording, alerting, summarising, text export, clean-up and
 * scoped timing. The fixture gives the collector a clock that reads a plain number, so a test ages
 * its points by adding seconds to it and never sleeps. Points recorded under a name come back
 * through get_metrics, the summaries and the export, each with its own idea of what is still
 * current. Alerts are observed in two ways: through registered handlers and through captured log
 * lines.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "infrastructure/runtime/metrics/metrics_collector.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

class MetricsCollectorTest : public ::testing::Test {
 protected:
  // Seconds. The collector's clock lambda reads this member through the fixture, so adding to it
  // moves time for points already recorded and for timings still running.
  double now = 10'000.0;
  MetricsCollector collector{0.0, [this] { return now; }};
};

TEST(MetricPercentileTest, IndexIsTheTruncatedRankClampedToTheLast) {
  std::vector<double> one_to_ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    std::vector<double> values;
    double p;
    double expected;
  };
  // The values go in descending, so the function has to sort them. With ten values p50 gives index
  // 10 * 0.50 = 5, the sixth smallest, 6; p95 gives 9.5, cut to 9, the largest. An empty series
  // yields 0.
  for (const auto& c : std::vector<Case>{{one_to_ten, 50, 6},
                                         {one_to_ten, 95, 10},
                                         {one_to_ten, 99, 10},
                                         {{1, 3}, 50, 3},
                                         {{1, 3}, 95, 3},
                                         {{1, 3}, 99, 3},
                                         {{}, 50, 0.0}}) {
    EXPECT_DOUBLE_EQ(metric_percentile(c.values, c.p), c.expected)
        << "p" << c.p << " of " << c.values.size();
  }
}

TEST_F(MetricsCollectorTest, SeriesKeepsTheLatestThousandPoints) {
  for (int i = 1; i <= 1001; ++i) collector.record("x", i);
  auto points = collector.get_metrics("x");
  ASSERT_EQ(points.size(), 1000u);
  EXPECT_EQ(points.front().value, 2);
  EXPECT_EQ(points.back().value, 1001);
}

TEST_F(MetricsCollectorTest, AlertRulesFireAboveTheirThresholdAtTheirLevel) {
  int calls_after_failure = 0;
  // The throwing handler is registered first on purpose: the counting handler after it is reached
  // only if the exception is caught for each handler separately.
  collector.register_alert_handler([](const auto&) { throw std::runtime_error("handler down"); });
  collector.register_alert_handler([&](const auto& alert) {
    ++calls_after_failure;
    EXPECT_EQ(alert["message"], "API 响应超过 500ms");
    EXPECT_EQ(alert["severity"], "warning");
  });
  LogCapture log;
  // Exactly at the threshold of 0.5 nothing fires, as the comparison is strict; a name without a
  // rule stays silent at any size.
  collector.record("api_response_time", 0.5);
  collector.record("unruled_metric", 1e9);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_EQ(calls_after_failure, 0);

  collector.record("api_response_time", 0.6);
  EXPECT_EQ(calls_after_failure, 1) << "a failing handler does not stop the next one";
  EXPECT_TRUE(log.contains("告警处理器异常: handler down"));
  auto lines = log.lines();
  auto alert = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "告警: API 响应超过 500ms | api_response_time=0.60 > 0.5";
  });
  ASSERT_NE(alert, lines.end()) << log.dump();
  EXPECT_EQ(alert->level, 30);
  EXPECT_EQ(collector.get_metrics("api_response_time").size(), 2u) << "the recording is kept";
}

TEST_F(MetricsCollectorTest, ConnectionWaitAlertIsInformational) {
  LogCapture log;
  collector.record("db_connection_wait_time", 0.2);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.dump();
  EXPECT_EQ(lines[0].message,
            "告警: 数据库连接等待超过 100ms | db_connection_wait_time=0.20 > 0.1");
  EXPECT_EQ(lines[0].level, 20);
}

TEST_F(MetricsCollectorTest, ExportsRecentSeriesOnlyInFirstRecordedOrder) {
  collector.record("stale", 7);
  // At 301 seconds old, the point has left the window for summaries and export, but its name still
  // counts in get_all_summaries.
  now += 301;
  collector.record("x", 1);
  collector.record("x", 3);
  collector.record("y", 0.25);
  EXPECT_EQ(collector.get_summary("stale"), MetricSummary({{"count", 0}}));
  EXPECT_EQ(collector.export_plain_text(),
            "# TYPE x gauge\n# HELP x Performance metric: x\nx_count 2\nx_min 1.000\nx_max "
            "3.000\nx_avg 2.000\n"
            "x_p50 3.000\nx_p95 3.000\nx_p99 3.000\n\n"
            "# TYPE y gauge\n# HELP y Performance metric: y\ny_count 1\ny_min 0.250\ny_max "
            "0.250\ny_avg 0.250\n"
            "y_p50 0.250\ny_p95 0.250\ny_p99 0.250\n");
  EXPECT_EQ(collector.get_all_summaries().size(), 3u) << "every name ever recorded is summarised";
  now += 301;
  EXPECT_EQ(collector.export_plain_text(), "");
}

TEST_F(MetricsCollectorTest, CleanupDropsExpiredPointsButKeepsTheName) {
  collector.record("x", 1);
  // The first point is now 3601 seconds old and is dropped by the clean-up, while the second,
  // recorded at the current time, survives it.
  now += 3601;
  collector.record("x", 2);
  EXPECT_EQ(collector.get_metrics("x", now).size(), 1u);
  collector.cleanup_old_metrics();
  EXPECT_EQ(collector.get_metrics("x").size(), 1u);
  now += 3601;
  collector.cleanup_old_metrics();
  EXPECT_TRUE(collector.get_all_summaries().contains("x"));
}

TEST_F(MetricsCollectorTest, TimingCountsFromTheCallAndRecordsOnFailureToo) {
  auto timing = collector.time_it("step");
  // The clock moves between the call and the move, so 2.0 shows that the start time travels with
  // the moved object, whose destructor records.
  now += 2;
  { auto moved = std::move(timing); }
  EXPECT_THROW(
      {
        auto failing = collector.time_it("step");
        now += 1;
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  auto points = collector.get_metrics("step");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_DOUBLE_EQ(points[0].value, 2.0);
  EXPECT_DOUBLE_EQ(points[1].value, 1.0);
}

}  // namespace
}  // namespace vellumor::runtime
