// The HTTP application in-process: route table, system endpoints, envelopes.

#include "interfaces/app/application.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/storage_room.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "interfaces/api/novels/manuscript_http_errors.h"
#include "interfaces/app/route_registration.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/force_exit_watchdog.h"
#include "interfaces/http/http_error.h"
#include "interfaces/lifecycle/backend_lifecycle.h"
#include "support/logging/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::interfaces {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    auto end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELLUMOR_PROD_DATA_DIR", (dir_ / "data").string());
    paths::reset_data_dir_for_test();
  }
  void TearDown() override {
    services_.reset();
    paths::reset_data_dir_for_test();
  }

  // Composed over the process's database on first use, with no ports.
  const BackendServices& services() {
    if (!services_)
      services_ = std::make_unique<BackendServices>(persistence::get_database(), nullptr);
    return *services_;
  }
  std::unique_ptr<BackendServices> services_;

  std::unique_ptr<Application> build(const std::filesystem::path& frontend = "/nonexistent",
                                     const std::function<void(AppContext&)>& adjust = {}) {
    AppContext context;
    context.settings.frontend_dir = frontend;
    context.port = 8005;
    context.startup_time = 0;
    context.daemon_status = [] { return DaemonStatus{true, 4242}; };
    context.request_shutdown = [this] { ++shutdown_requests_; };
    context.services = &services();
    if (adjust) adjust(context);
    return create_app(context);
  }

  static http::Response call(const Application& app, std::string method, std::string path,
                             std::string remote = "127.0.0.1", std::string query = {}) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    for (const auto& pair : split(query, '&')) {
      auto equals = pair.find('=');
      if (equals != std::string::npos)
        request.query_pairs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    }
    request.query_string = std::move(query);
    request.remote_addr = std::move(remote);
    request.headers.set("host", "127.0.0.1:8005");
    return app.http_app().handle(request);
  }

  static http::Response post(const Application& app, std::string path, const nlohmann::json& body) {
    http::Request request;
    request.method = "POST";
    request.path = std::move(path);
    request.remote_addr = "127.0.0.1";
    request.headers.set("host", "127.0.0.1:8005");
    request.headers.set("content-type", "application/json");
    request.body = body.dump();
    return app.http_app().handle(request);
  }

  TempDir dir_;
  ScopedEnv env_;
  int shutdown_requests_ = 0;
};

TEST_F(ApplicationTest, MountTableHasItsFortyEightRowsInOrder) {
  const auto& table = route_mount_table();
  ASSERT_EQ(table.size(), 48u);
  EXPECT_EQ(table.front().module, "novels");
  EXPECT_EQ(table[2].mount_prefix, "/api/v1/novels");
  EXPECT_EQ(table[40].module, "system");
  EXPECT_EQ(table.back().mount_prefix, "/api/stats");
}

TEST_F(ApplicationTest, StatisticsServiceIsBuiltWithTheRouteTable) {
  LogCapture capture;
  auto app = build();
  std::vector<std::string> seen;
  for (const auto& line : capture.lines()) {
    for (const char* text : {"SqliteStatsRepositoryAdapter initialized", "StatsService initialized",
                             "Statistics router created with endpoints: /global, /book/{slug}, "
                             "/book/{slug}/chapter/{chapter_id}, /book/{slug}/progress"}) {
      if (line.message == text) seen.push_back(text);
    }
  }
  ASSERT_EQ(seen.size(), 3u) << capture.dump();
  EXPECT_EQ(seen[0], "SqliteStatsRepositoryAdapter initialized");
  EXPECT_EQ(seen[1], "StatsService initialized");
}

TEST_F(ApplicationTest, HealthReportsTheWorker) {
  auto app = build();
  auto response = call(*app, "GET", "/health");
  auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["daemon_process"], (nlohmann::json{{"running", true}, {"pid", 4242}}));
  EXPECT_EQ(body["status"], "healthy");
}

// A worker that ended by itself left /health "healthy": health says so at
// once, from the process table (the program-level test of the start that
// brings a worker back is autopilot_worker_death_test.cpp).
TEST_F(ApplicationTest, AWorkerThatEndedIsReportedAtOnce) {
  auto app = build("/nonexistent", [](AppContext& context) {
    context.daemon_status = [] { return DaemonStatus{false, 4242}; };
  });
  auto health = nlohmann::json::parse(call(*app, "GET", "/health").body);
  EXPECT_EQ(health["status"], "degraded");
  EXPECT_EQ(health["daemon_process"]["running"], false);
  EXPECT_EQ(health["daemon_process"]["message"], kWorkerEndedMessage);
}

// While the disk is full, /health says so and a write route answers 503
// with the message the author can act on, not a conflict or a bare 500.
TEST_F(ApplicationTest, AFullDiskIsReportedByHealthAndTheWriteRoutes) {
  namespace persistence = vellumor::persistence;
  auto app = build();
  persistence::note_storage_full();
  auto full = nlohmann::json::parse(call(*app, "GET", "/health").body);
  EXPECT_EQ(full["status"], "degraded");
  EXPECT_EQ(full["storage"],
            (nlohmann::json{{"disk_full", true}, {"message", persistence::kStorageFullMessage}}));
  try {
    answer_manuscript_errors([]() -> http::Response { throw persistence::StorageFullError(); });
    ADD_FAILURE() << "no HTTP error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.detail(), persistence::kStorageFullMessage);
  }
  persistence::note_storage_writable();
  auto healthy = nlohmann::json::parse(call(*app, "GET", "/health").body);
  EXPECT_EQ(healthy["status"], "healthy");
  EXPECT_EQ(healthy["storage"], (nlohmann::json{{"disk_full", false}}));

  // A disk that filled while nothing was written is seen when health is
  // asked, not at the first refused write.
  persistence::set_storage_room_reader(
      [](const std::filesystem::path&) { return std::uintmax_t{4096}; });
  auto short_of_room = nlohmann::json::parse(call(*app, "GET", "/health").body);
  persistence::set_storage_room_reader({});
  EXPECT_EQ(short_of_room["status"], "degraded");
  EXPECT_EQ(short_of_room["storage"],
            (nlohmann::json{{"disk_full", true}, {"message", persistence::kStorageFullMessage}}));
}

// As long as a description may be (60 KB), more than the file has room for.
std::string longest_description() {
  std::string text;
  for (int idx = 0; idx < 20000; ++idx) text += "字";
  return text;
}

// Not only the manuscript routes: a bible write that SQLite refuses for want
// of room says so too, and the bible it would have changed is unchanged.
TEST_F(ApplicationTest, AFullDiskOnAnyWriteRouteIsSaid) {
  namespace persistence = vellumor::persistence;
  auto app = build();
  // This thread's connection is the one the bible store writes on.
  auto& connection = persistence::get_database().get_connection();
  connection.execute("INSERT INTO novels (id, title) VALUES ('n1', '书')");
  connection.commit();
  ASSERT_EQ(
      post(*app, "/api/v1/bible/novels/n1/bible", {{"bible_id", "bible-n1"}, {"novel_id", "n1"}})
          .status,
      201);
  // It may grow the file no further: SQLite answers as for a full disk.
  const auto pages = connection.execute("PRAGMA page_count").fetchone()->begin()->get<long long>();
  connection.execute("PRAGMA max_page_count=" + std::to_string(pages));
  const auto refused =
      post(*app, "/api/v1/bible/novels/n1/bible/characters",
           {{"character_id", "c1"}, {"name", "甲"}, {"description", longest_description()}});
  connection.execute("PRAGMA max_page_count=1073741823");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body)["detail"], persistence::kStorageFullMessage);
  const auto characters =
      nlohmann::json::parse(call(*app, "GET", "/api/v1/bible/novels/n1/bible/characters").body);
  EXPECT_EQ(characters, nlohmann::json::array());
}

// The newer write routes turned a full disk into 500 "database or disk is
// full": each answers the 503 and message of the chapter routes, and no
// answer shows a local path.
TEST_F(ApplicationTest, AFullDiskOnTheNewerWriteRoutesIsSaidInChinese) {
  namespace persistence = vellumor::persistence;
  auto app = build();
  auto& connection = persistence::get_database().get_connection();
  const std::string big = longest_description();
  // The backfill copies the premise into the Variable Hub.
  connection.execute("INSERT INTO novels (id, title, premise) VALUES ('n2', '书', '" + big + "')");
  connection.commit();
  struct Case {
    const char* name;
    std::string path;
    nlohmann::json body;
  };
  const Case kCases[] = {
      {"storyline",
       "/api/v1/novels/n2/storylines",
       {{"storyline_type", "main_plot"},
        {"estimated_chapter_start", 1},
        {"estimated_chapter_end", 9},
        {"name", "主线"},
        {"description", big}}},
      {"plot arc",
       "/api/v1/novels/n2/plot-arc",
       {{"key_points", {{{"chapter_number", 1}, {"tension", 2}, {"description", big}}}}}},
      {"variable backfill", "/api/v1/llm-control/prompts/variables/backfill", {{"novel_id", "n2"}}},
      {"variable backfill of every book", "/api/v1/llm-control/prompts/variables/backfill",
       nlohmann::json::object()},
  };
  const auto pages = connection.execute("PRAGMA page_count").fetchone()->begin()->get<long long>();
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    connection.execute("PRAGMA max_page_count=" + std::to_string(pages));
    const auto refused = post(*app, row.path, row.body);
    connection.execute("PRAGMA max_page_count=1073741823");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(nlohmann::json::parse(refused.body)["detail"], persistence::kStorageFullMessage);
    EXPECT_EQ(refused.body.find(dir_.path().string()), std::string::npos) << refused.body;
  }
}

// Once the author has made room on the disk, /health says so at its next
// poll: the state does not wait for a write to succeed first.
TEST_F(ApplicationTest, HealthTurnsHealthyOnceRoomIsMadeWithoutAWrite) {
  namespace persistence = vellumor::persistence;
  auto app = build();
  std::atomic<std::uintmax_t> room{64 * 1024};
  persistence::set_storage_room_reader(
      [&room](const std::filesystem::path&) { return room.load(); });
  struct Restore {
    ~Restore() {
      persistence::set_storage_room_reader({});
      persistence::note_storage_writable();
    }
  } restore;
  auto& connection = persistence::get_database().get_connection();
  connection.execute("INSERT INTO novels (id, title) VALUES ('n3', '书')");
  connection.commit();
  const auto pages = connection.execute("PRAGMA page_count").fetchone()->begin()->get<long long>();
  connection.execute("PRAGMA max_page_count=" + std::to_string(pages));
  const auto refused = post(*app, "/api/v1/novels/n3/storylines",
                            {{"storyline_type", "main_plot"},
                             {"estimated_chapter_start", 1},
                             {"estimated_chapter_end", 9},
                             {"name", "主线"},
                             {"description", longest_description()}});
  connection.execute("PRAGMA max_page_count=1073741823");
  ASSERT_EQ(refused.status, 503) << refused.body;

  struct Step {
    const char* name;
    std::uintmax_t room;
    const char* status;
  };
  // A few kilobytes more is the journal's own churn, not room made.
  const Step kSteps[] = {{"nothing freed", 64 * 1024, "degraded"},
                         {"a few kilobytes freed", 96 * 1024, "degraded"},
                         {"room made", 64 * 1024 + (8u << 20), "healthy"}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    room = step.room;
    const auto health = nlohmann::json::parse(call(*app, "GET", "/health").body);
    EXPECT_EQ(health["status"], step.status) << health.dump();
  }
  EXPECT_FALSE(persistence::storage_is_full());
  // The storyline was never stored; the next write goes through.
  const auto stored = post(*app, "/api/v1/novels/n3/storylines",
                           {{"storyline_type", "main_plot"},
                            {"estimated_chapter_start", 1},
                            {"estimated_chapter_end", 9},
                            {"name", "主线"},
                            {"description", "短"}});
  EXPECT_LT(stored.status, 300) << stored.body;
}

TEST_F(ApplicationTest, ShutdownIsLoopbackOnly) {
  auto app = build();
  auto refused = call(*app, "POST", "/internal/shutdown", "10.1.2.3");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body), (nlohmann::json{{"success", false},
                                                                 {"message", "forbidden"},
                                                                 {"code", "FORBIDDEN"},
                                                                 {"details", nullptr},
                                                                 {"detail", "forbidden"}}));
  EXPECT_EQ(shutdown_requests_, 0);
  auto accepted = call(*app, "POST", "/internal/shutdown", "::1");
  EXPECT_EQ(accepted.body, R"({"ok":true,"message":"shutting down"})");
  EXPECT_EQ(shutdown_requests_, 1);
}

// Extensions are reported as the build has them (the embedder and the
// embedded vector index) and the install stream never claims an installation.
TEST_F(ApplicationTest, ExtensionStatusReportsWhatTheBuildCarries) {
  auto app = build();
  auto status = nlohmann::json::parse(call(*app, "GET", "/api/v1/system/extensions-status").body);
  EXPECT_EQ(status, (nlohmann::json{{"faiss", true},
                                    {"numpy", true},
                                    {"sentence_transformers", true},
                                    {"all_installed", true},
                                    {"install_running", false},
                                    {"install_progress", ""}}));

  struct Collect : http::EventSink {
    std::string text;
    bool write(std::string_view bytes) override {
      text += bytes;
      return true;
    }
    bool is_open() const override { return true; }
  } sink;
  auto stream = call(*app, "POST", "/api/v1/system/install-extensions");
  ASSERT_TRUE(stream.producer);
  stream.producer(sink);
  EXPECT_EQ(
      sink.text,
      "data: "
      "{\"type\":\"info\",\"message\":\"本机版本无需安装扩展包：本地嵌入模型已内置于程序中\"}\n\n"
      "data: {\"type\":\"done\",\"message\":\"本机版本不支持安装本地扩展\",\"success\":false}\n\n");
}

TEST_F(ApplicationTest, SystemRoutesRefuseOtherMachinesAndValidateFirst) {
  auto app = build();
  auto foreign = call(*app, "GET", "/api/v1/system/extensions-status", "192.168.1.9");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(nlohmann::json::parse(foreign.body)["message"], "Only localhost access allowed");

  for (const char* query : {"max_lines=0", "max_lines=2501", "ring_limit=801"}) {
    SCOPED_TRACE(query);
    auto invalid = call(*app, "GET", "/api/v1/system/feedback-log-snapshot", "192.168.1.9", query);
    EXPECT_EQ(invalid.status, 422);
  }
  auto ok = call(*app, "GET", "/api/v1/system/feedback-log-snapshot", "127.0.0.1",
                 "max_lines=5&ring_limit=0");
  ASSERT_EQ(ok.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(ok.body)["memory_ring_recent"].empty());
}

TEST_F(ApplicationTest, FeedbackTailsTheLogFileInUseWhenTheDefaultMovedToTheDataFolder) {
  env_.set("LOG_FILE", std::nullopt);
  const auto moved = dir_.write("data/logs/vellumor.log", "第一行\n第二行\n");
  AppContext context;
  context.settings.frontend_dir = "/nonexistent";
  context.port = 8005;
  context.configured_log_file = "logs/vellumor.log";
  context.log_file = moved.string();
  context.services = &services();
  auto app = create_app(context);
  auto body = nlohmann::json::parse(call(*app, "GET", "/api/v1/system/feedback-log-snapshot").body);
  EXPECT_EQ(body["log_file_resolved"], moved.string());
  EXPECT_EQ(body["log_tail_lines"], (nlohmann::json{"第一行", "第二行"}));
  EXPECT_EQ(body["log_file_missing"], false);

  // A LOG_FILE set since the start (a later .env reading) is read as given.
  env_.set("LOG_FILE", (dir_ / "other.log").string());
  body = nlohmann::json::parse(call(*app, "GET", "/api/v1/system/feedback-log-snapshot").body);
  EXPECT_EQ(body["log_file_env"], (dir_ / "other.log").string());
  EXPECT_EQ(body["log_file_missing"], true);
}

TEST_F(ApplicationTest, UiFilesServeRootAssetsAndClientPaths) {
  dir_.write("ui/index.html", "<p>笺舟</p>");
  dir_.write("ui/assets/app.js", "x");
  dir_.write("ui/favicon.svg", "<svg/>");
  dir_.write("ui/architecture.html", "<p>arch</p>");
  auto app = build(dir_ / "ui");
  EXPECT_EQ(call(*app, "GET", "/").body, "<p>笺舟</p>");
  EXPECT_EQ(call(*app, "GET", "/novels/n1/write").body, "<p>笺舟</p>");
  EXPECT_EQ(call(*app, "GET", "/assets/app.js").body, "x");
  EXPECT_EQ(call(*app, "GET", "/favicon.svg").content_type(), "image/svg+xml");
  EXPECT_EQ(call(*app, "GET", "/architecture.html").body, "<p>arch</p>");
  EXPECT_EQ(call(*app, "GET", "/../etc/passwd").body, "<p>笺舟</p>");
  // Service paths are never the UI's: a miss there is sent to its form with
  // a trailing "/", which answers a bare 404.
  auto missing = call(*app, "GET", "/_internal/x", "127.0.0.1", "a=1");
  EXPECT_EQ(missing.status, 307);
  EXPECT_EQ(missing.headers.get("location"), "/_internal/x/?a=1");
  missing = call(*app, "GET", "/api/v1/no-such-route/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"error":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"})");
}

TEST_F(ApplicationTest, WithoutUiTheRootGreets) {
  auto app = build();
  EXPECT_EQ(call(*app, "GET", "/").body, R"({"message":"Vellumor API","release":"1.0.2"})");
}

// Fault: only the graceful stop armed the watchdog, so a hang after an
// early way out of serving (a failed start) was never cut off.
TEST(ForceExitWatchdogTest, AnEarlyWayOutOfServingIsBoundedToo) {
  EXPECT_EXIT(
      {
        try {
          const ForceExitOnLeave bounded(0.2);
          throw std::runtime_error("端口已被占用");
        } catch (const std::exception&) {
          // The failed start is the way out under test; the watchdog must still fire.
        }
        std::this_thread::sleep_for(std::chrono::seconds(30));  // a hang in teardown
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ForceExitWatchdogTest, EndsAHangingProcessWithExitCodeZero) {
  EXPECT_EXIT(
      {
        start_force_exit_watchdog(0.2);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BackendLifecycleTest, AShutdownHangingInTheWorkerStopEndsWithExitCodeZeroAfterTheWatchdog) {
  EXPECT_EXIT(
      {
        LifecycleHooks hooks;
        hooks.stop_daemon = [] { std::this_thread::sleep_for(std::chrono::seconds(60)); };
        BackendLifecycle lifecycle(0, hooks);
        lifecycle.shutdown();
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "8s");
}

// An open event stream on a managed pool must not hold the stop: the stop
// sequence closes the runtime resources, and the pool tells the stream to end.
TEST(BackendLifecycleTest, ShutdownClosesTheRuntimeResourcesAndEndsOpenStreams) {
  EXPECT_EXIT(
      {
        TempDir data;
        ::setenv("VELLUMOR_PROD_DATA_DIR", data.path().string().c_str(), 1);
        auto pool = runtime::create_thread_pool("sse-executor", 2, "sse-io");
        auto stream = pool->submit([raw = pool.get()] {
          while (!raw->stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        BackendLifecycle lifecycle(0, LifecycleHooks{});
        lifecycle.shutdown();
        bool ended = stream.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        const int code = ended && runtime::get_resource_manager().is_shut_down() ? 7 : 3;
        // exit() unwinds nothing: the folder would outlive the test.
        std::error_code ignored;
        std::filesystem::remove_all(data.path(), ignored);
        std::exit(code);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vellumor::interfaces
