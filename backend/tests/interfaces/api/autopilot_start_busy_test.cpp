// A start whose novel read outlasts its limit is answered 503 before anything
// is written: no shared record, no signal. In process, with a novel read that
// blocks until the test lets it go.

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "interfaces/api/autopilot/autopilot_routes.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {
namespace {

TEST(AutopilotStartBusyTest, ASlowNovelReadAnswers503AndWritesNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  autopilot::AutopilotRouteOptions options;
  options.read_timeout = std::chrono::milliseconds(50);
  options.load_novel = [released](const std::string&) -> std::optional<domain::Novel> {
    released.wait();
    return std::nullopt;
  };
  http::Router router;
  router.mount("/api/v1", build_autopilot_routes_with(options));

  const std::uint64_t starts_before = runtime::start_signals_received();
  http::Request request;
  request.method = "POST";
  request.path = request.raw_path = "/api/v1/autopilot/slow-book/start";
  request.body = R"({"target_chapters":3})";
  try {
    router.dispatch(request);
    ADD_FAILURE() << "the start was answered";
  } catch (const http::HttpError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.detail(), "数据库繁忙，请稍后重试");
  }
  EXPECT_TRUE(runtime::get_shared_novel_state("slow-book").empty()) << "no record written";
  EXPECT_EQ(runtime::start_signals_received(), starts_before) << "no start signal";
  release.set_value();
}

}  // namespace
}  // namespace vellumor::interfaces
