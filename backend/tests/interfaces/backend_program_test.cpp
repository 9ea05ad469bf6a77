// The backend program end to end: argument, start sequence, /health, signals,
// log file.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "support/backend_process.h"
#include "support/backend_root_files.h"
#include "support/temp_dir.h"

namespace {

TEST(BackendProgramTest, AnswersHealthOnTheGivenLoopbackPortAndStopsCleanly) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start());
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();

  httplib::Client client = backend.client();
  auto response = client.Get("/health");
  ASSERT_TRUE(response);
  auto body = nlohmann::json::parse(response->body);
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["version"], "1.0.2");
  EXPECT_EQ(body["build_id"], "build-20260209-1200-c4d2");
  EXPECT_TRUE(body["uptime_seconds"].is_number());
  EXPECT_EQ(body["daemon_process"], (nlohmann::json{{"running", false}, {"pid", nullptr}}));

  EXPECT_EQ(backend.stop(SIGTERM), 0);
  std::string log = read_file(backend.log_file());
  EXPECT_NE(log.find("Vellumor service is starting"), std::string::npos);
  EXPECT_NE(log.find("Vellumor service stopped"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  pid=\d+ +api\.main +)"
                      R"(\w+\.cpp:\d+ +  Uptime: +\d+\.\d\ds \(\d+\.\d\dh\)\n)")))
      << log;
}

// Model calls that take their time hold no thread that short requests need:
// with more of them waiting on a model than the server has workers at all,
// the liveness check and a small read still answer, while every call waits.
TEST(BackendProgramTest, ModelCallsWaitingBeyondEveryWorkerLeaveHealthAndReadsAnswered) {
  using vellumor::fake_model::FakeModelServer;
  using vellumor::fake_model::RecordedRequest;
  using vellumor::fake_model::Reply;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void let_go() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  FakeModelServer model;
  model.on("GET", "/v1/models", [gate](const RecordedRequest&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return Reply::json(vellumor::fake_model::wire::model_list({"m-1"}));
  });
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start());
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();

  // The fake model answers this many at once, the backend's long work as
  // many; one more waits in the backend itself.
  constexpr int kCalls = 9;
  const std::string body = nlohmann::json{
      {"provider", "openai"},
      {"api_key", "k"},
      {"base_url", model.base_url() +
                       "/v1"}}.dump();
  std::vector<std::future<int>> calls;
  for (int idx = 0; idx < kCalls; ++idx) {
    calls.push_back(std::async(std::launch::async, [&backend, body] {
      httplib::Client client = backend.client();
      client.set_read_timeout(120, 0);
      auto answer =
          client.Post("/api/v1/settings/llm-configs/fetch-models", body, "application/json");
      return answer ? answer->status : -1;
    }));
  }
  struct LetGoAtEnd {
    std::shared_ptr<Gate> gate;
    ~LetGoAtEnd() { gate->let_go(); }
  } let_go_at_end{gate};
  for (int waited_ms = 0; model.count("/v1/models") < 8 && waited_ms < 60000; waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(model.count("/v1/models"), 8u);

  httplib::Client client = backend.client();
  client.set_read_timeout(20, 0);  // the model calls wait 30 s before they give up
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto shelf = client.Get("/api/v1/novels/");
  ASSERT_TRUE(shelf);
  EXPECT_EQ(shelf->status, 200);
  for (auto& call : calls)
    EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  gate->let_go();
  for (auto& call : calls) EXPECT_EQ(call.get(), 200);
  EXPECT_EQ(model.count("/v1/models"), static_cast<std::size_t>(kCalls));
}

// The program runs again as the same process with the allocator's thread
// caches off, keeping a setting of them the environment already makes, and
// keeps the name of its file (the kernel shows its first 15 bytes).
TEST(BackendProgramTest, RunsWithoutTheAllocatorsThreadCachesUnlessTheEnvironmentSetsThem) {
  struct Case {
    std::optional<std::string> given;
    std::string running_with;
  };
  const Case cases[] = {
      {std::nullopt, "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=5", "glibc.malloc.tcache_count=5"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    BackendProcess backend(dir.path());
    BackendProcess::Options options;
    options.env["GLIBC_TUNABLES"] = c.given;
    ASSERT_TRUE(backend.start(options));
    ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
    // What the process runs with now, as the kernel shows it. The C library
    // splits the setting where it reads it, a NUL for each ':', so the pieces
    // after it are joined again.
    std::string environment = read_file("/proc/" + std::to_string(backend.pid()) + "/environ");
    std::vector<std::string> tunables;
    for (std::size_t start = 0; start < environment.size();) {
      const std::size_t end = std::min(environment.find('\0', start), environment.size());
      const std::string entry = environment.substr(start, end - start);
      if (entry.rfind("GLIBC_TUNABLES=", 0) == 0) {
        tunables.push_back(entry.substr(15));
      } else if (!tunables.empty() && entry.rfind("glibc.", 0) == 0) {
        tunables.back() += ":" + entry;
      }
      start = end + 1;
    }
    EXPECT_EQ(tunables, std::vector<std::string>{c.running_with}) << c.given.value_or("(unset)");
    EXPECT_EQ(read_file("/proc/" + std::to_string(backend.pid()) + "/comm"), "vellumor-backen\n");
    EXPECT_EQ(backend.stop(SIGTERM), 0);
  }
}

TEST(BackendProgramTest, BadStartsEndBeforeServing) {
  struct Row {
    std::string name;
    BackendProcess::Options options;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({"port", {.args = {"abc"}}, "Invalid port argument: 'abc'"});
  rows.push_back({"level", {.env = {{"LOG_LEVEL", "nope"}}}, "Invalid logging level: 'nope'"});
  rows.push_back({"empty level", {.env = {{"LOG_LEVEL", ""}}}, "Invalid logging level: ''"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    BackendProcess backend(dir.path());
    ASSERT_TRUE(backend.start(row.options));
    EXPECT_NE(backend.wait_exit(), 0);
    EXPECT_NE(backend.stderr_text().find(row.message), std::string::npos) << backend.stderr_text();
  }
}

TEST(BackendProgramTest, WithoutLogFileAnUnwritableDefaultFolderMovesTheLogToTheDataFolder) {
  TempDir dir;
  dir.write("work/logs", "a file where the log folder would go");
  BackendProcess backend(dir / "work");
  ASSERT_TRUE(backend.start({.env = {{"LOG_FILE", std::nullopt}}}));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  const auto moved = backend.data_dir() / "logs" / "vellumor.log";
  auto response = backend.client().Get("/api/v1/system/feedback-log-snapshot");
  ASSERT_TRUE(response);
  auto bundle = nlohmann::json::parse(response->body);
  EXPECT_EQ(bundle["log_file_resolved"], moved.string());
  EXPECT_GT(bundle["log_tail_line_count"].get<int>(), 0);
  EXPECT_EQ(backend.stop(SIGTERM), 0);
  EXPECT_NE(read_file(moved).find("Vellumor service is starting"), std::string::npos);

  // A log file the author asked for is never moved: its folder failing ends the start.
  BackendProcess asked(dir / "work");
  ASSERT_TRUE(asked.start({.env = {{"LOG_FILE", (dir / "work" / "logs" / "mine.log").string()}}}));
  EXPECT_NE(asked.wait_exit(), 0);
}

TEST(BackendProgramTest, RefusesToStartWithoutTheWorldbuildingContract) {
  TempDir dir;
  BackendProcess backend(dir / "work");
  ASSERT_TRUE(
      backend.start({.env = {{"VELLUMOR_ROOT", (dir / "root-without-contract").string()}}}));
  EXPECT_NE(backend.wait_exit(60.0), 0);
  const std::string reported = backend.stderr_text() + read_file(backend.log_file());
  EXPECT_NE(reported.find("worldbuilding_contract_cn_v1.yaml"), std::string::npos) << reported;
}

TEST(BackendProgramTest, DotEnvInTheBackendRootOverridesTheLogFile) {
  TempDir dir;
  auto root = dir / "root";
  auto chosen = dir / "chosen.log";
  dir.write("root/.env", "LOG_FILE=" + chosen.string() + "\n");
  add_worldbuilding_contract(root);
  BackendProcess backend(dir / "work");
  ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_ROOT", root.string()}}}));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  EXPECT_EQ(backend.stop(SIGINT), 0);
  EXPECT_NE(read_file(chosen).find("Vellumor service is starting"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(backend.log_file()));
}

}  // namespace

namespace {

TEST(BackendProgramTest, ShutdownEndpointAnswersThenExitsZero) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start());
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  httplib::Client client = backend.client();
  auto response = client.Post("/internal/shutdown");
  ASSERT_TRUE(response);
  EXPECT_EQ(nlohmann::json::parse(response->body),
            (nlohmann::json{{"ok", true}, {"message", "shutting down"}}));
  EXPECT_EQ(backend.wait_exit(), 0);
  const std::string log = read_file(backend.log_file());
  EXPECT_NE(log.find("Vellumor service stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Windows forced exit"), std::string::npos);
}

}  // namespace

namespace {

TEST(BackendProgramTest, ServesTheBuiltUiOrTheApiGreeting) {
  TempDir dir;
  {
    BackendProcess backend(dir / "bare");
    add_worldbuilding_contract(dir / "empty-root");
    ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_ROOT", (dir / "empty-root").string()}}}));
    ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
    auto response = backend.client().Get("/");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, R"({"message":"Vellumor API","release":"1.0.2"})");
  }
  dir.write("root/frontend/dist/index.html", "<title>Vellumor · 笺舟</title>");
  dir.write("root/frontend/dist/assets/app.js", "console.log(1)");
  add_worldbuilding_contract(dir / "root");
  BackendProcess backend(dir / "ui");
  ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_ROOT", (dir / "root").string()}}}));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  httplib::Client client = backend.client();
  for (const char* path : {"/", "/novels/n1/write"}) {
    SCOPED_TRACE(path);
    auto response = client.Get(path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "<title>Vellumor · 笺舟</title>");
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
  auto asset = client.Get("/assets/app.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->body, "console.log(1)");
}

// Manuscripts are for their author alone: folders the program makes for its
// data are 0700, the database and its side files 0600; a folder that was
// already there keeps its mode.
TEST(BackendProgramTest, DataFolderAndDatabaseAreTheOwnersAlone) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::filesystem::path data = dir / "books" / "data";
  BackendProcess backend(dir / "run");
  ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_PROD_DATA_DIR", data.string()}}}));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  httplib::Client client = backend.client();
  auto created =
      client.Post("/api/v1/novels/", R"({"novel_id":"private","title":"书","author":"作者"})",
                  "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;

  auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir.path()), 0755u);
  EXPECT_EQ(mode(dir / "books"), 0700u);
  EXPECT_EQ(mode(data), 0700u);
  for (const char* name : {"vellumor.db", "vellumor.db-wal", "vellumor.db-shm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode(data / name), 0600u);
  }
}

}  // namespace

namespace {

// Any local user could read manuscripts and stop the service through the
// loopback port: every route but /health and the UI's own files wants the
// token from the data folder, shown as a header (or, by an event source,
// which cannot set one, in its query). Never as a cookie: browsers send a
// host's cookies to every port of it.

constexpr const char* kRefusal =
    "访问令牌缺失或不正确：请用启动时给出的完整地址（带 ?token=）打开笺舟，"
    "或在请求头 X-Vellumor-Token 中附上数据文件夹里 api_token 文件中的令牌。";

class ApiTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No token from the launcher: the backend makes its own and writes it down.
    ASSERT_TRUE(backend_.start({.env = {{"VELLUMOR_API_TOKEN", std::nullopt}}}));
    ASSERT_TRUE(backend_.wait_ready()) << backend_.stderr_text();
    token_ = backend_.token();
  }

  httplib::Result send(const std::string& method, const std::string& path,
                       const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", backend_.port());
    if (method == "POST") return client.Post(path.c_str(), headers, "", "application/json");
    if (method == "OPTIONS") return client.Options(path.c_str(), headers);
    return client.Get(path.c_str(), headers);
  }

  TempDir dir_;
  BackendProcess backend_{dir_.path()};
  std::string token_;
};

TEST_F(ApiTokenTest, TheTokenFileHoldsARandomTokenOnlyTheOwnerCanRead) {
  EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{64}"))) << token_;
  struct stat info {};
  ASSERT_EQ(::stat((backend_.data_dir() / "api_token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

// A page left open across a restart went on sending the old token and was
// refused everywhere, its book shown as wiped: the token lives as long as
// its file, and only while that file is the owner's alone and well-formed.
TEST_F(ApiTokenTest, ARestartOverTheSameDataFolderKeepsTheTokenWhileItsFileIsTheOwnersAlone) {
  const std::filesystem::path file = backend_.data_dir() / "api_token";
  struct Row {
    std::string name;
    void (*change)(const std::filesystem::path&);
    std::optional<std::string> launcher_token;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"untouched", [](const std::filesystem::path&) {}, std::nullopt, true},
      {"readable by others", [](const std::filesystem::path& path) { ::chmod(path.c_str(), 0644); },
       std::nullopt, false},
      {"not a token", [](const std::filesystem::path& path) { std::ofstream(path) << "abc"; },
       std::nullopt, false},
      {"a link",
       [](const std::filesystem::path& path) {
         const auto target = path.parent_path() / "elsewhere";
         std::filesystem::copy_file(path, target);
         std::filesystem::remove(path);
         std::filesystem::create_symlink(target, path);
       },
       std::nullopt, false},
      {"the launcher's token wins", [](const std::filesystem::path&) {}, std::string(64, 'b'),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = backend_.token();
    ASSERT_EQ(backend_.stop(SIGTERM), 0);
    row.change(file);
    BackendProcess::Options options;
    options.env["VELLUMOR_API_TOKEN"] = row.launcher_token;
    ASSERT_TRUE(backend_.start(options));
    ASSERT_TRUE(backend_.wait_ready()) << backend_.stderr_text();
    const std::string after = backend_.token();
    EXPECT_EQ(after == before, row.kept) << before << " / " << after;
    if (row.launcher_token) {
      EXPECT_EQ(after, *row.launcher_token);
    }
    EXPECT_TRUE(std::regex_match(after, std::regex("[0-9a-f]{64}"))) << after;
    auto answer = send("GET", "/api/v1/novels/", {{"X-Vellumor-Token", after}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600);
  }
}

TEST_F(ApiTokenTest, RequestsWithoutTheRightTokenAreRefusedWith401) {
  struct Row {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
  };
  const std::string wrong = std::string(token_.size(), 'a');
  constexpr int kNotRefused = -1;
  const std::vector<Row> rows = {
      {"health needs none", "GET", "/health", {}, 200},
      // One rule for the health check, however its path is spelled.
      {"health with a query", "GET", "/health?x=1", {}, 200},
      {"health with a trailing slash", "GET", "/health/", {}, 200},
      {"health with a doubled slash", "GET", "//health", {}, 200},
      {"health in capitals", "GET", "/Health", {}, 200},
      // A path beyond health is no health check: an address no route takes.
      {"a path beyond health", "GET", "/health/x", {}, kNotRefused},
      {"health with two trailing slashes", "GET", "/health//", {}, 200},
      // Names that only begin or end like it are no health check either: a
      // write there needs the token.
      {"a longer name than health", "POST", "/healthz", {}, 401},
      {"a shorter name than health", "POST", "/healt", {}, 401},
      {"health under another folder", "POST", "/x/health", {}, 401},
      {"no token", "GET", "/api/v1/novels/", {}, 401},
      // The UI's files need none (found or not, with or without a UI build).
      {"the page needs none", "GET", "/", {}, kNotRefused},
      {"a route of the page needs none", "GET", "/book/b1/workbench?chapter=2", {}, kNotRefused},
      {"a file of the page needs none", "GET", "/assets/missing.js", {}, kNotRefused},
      // An address no route takes is the page's "not found", with or without
      // the token; a write there, or a miss under the service paths, is not.
      {"an unknown address of the page needs none", "GET", "/no/such/page", {}, kNotRefused},
      {"a wrong query token on an unknown address", "GET", "/no/such/page?token=" + wrong, {}, 401},
      {"a write to an unknown address", "POST", "/no/such/page", {}, 401},
      {"an unknown API address", "GET", "/api/v1/no-such-route", {}, 401},
      {"wrong header", "GET", "/api/v1/novels/", {{"X-Vellumor-Token", wrong}}, 401},
      {"short header", "GET", "/api/v1/novels/", {{"X-Vellumor-Token", token_.substr(0, 10)}}, 401},
      {"right header", "GET", "/api/v1/novels/", {{"X-Vellumor-Token", token_}}, 200},
      {"a cookie is no token",
       "GET",
       "/api/v1/novels/",
       {{"Cookie", "vellumor_token_" + std::to_string(backend_.port()) + "=" + token_}},
       401},
      {"query token on an API call", "POST", "/api/v1/novels/?token=" + token_, {}, 401},
      {"query token on an API read", "GET", "/api/v1/novels/?token=" + token_, {}, 401},
      {"query token of an event source",
       "GET",
       "/api/v1/novels/?token=" + token_,
       {{"Accept", "text/event-stream"}},
       200},
      {"wrong query token of an event source",
       "GET",
       "/api/v1/novels/?token=" + wrong,
       {{"Accept", "text/event-stream"}},
       401},
      {"wrong query token on the page", "GET", "/?token=" + wrong, {}, 401},
      {"shutdown without token", "POST", "/internal/shutdown", {}, 401},
      {"preflight of the desktop page",
       "OPTIONS",
       "/api/v1/novels/",
       {{"Origin", "http://127.0.0.1:" + std::to_string(backend_.port())},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "x-vellumor-token"}},
       200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = send(row.method, row.path, row.headers);
    ASSERT_TRUE(response);
    if (row.status == kNotRefused) {
      EXPECT_NE(response->status, 401) << response->body;
      continue;
    }
    EXPECT_EQ(response->status, row.status) << response->body;
    if (row.status != 401) continue;
    const auto body = nlohmann::json::parse(response->body);
    EXPECT_EQ(body["code"], "UNAUTHORIZED");
    EXPECT_EQ(body["message"], kRefusal);
  }
  // The token was read from the first of two token headers: two are
  // refused, whichever of them is right.
  for (const std::string& second : {wrong, token_}) {
    SCOPED_TRACE("two token headers");
    auto response = send("GET", "/api/v1/novels/",
                         {{"X-Vellumor-Token", token_}, {"X-Vellumor-Token", second}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401) << response->body;
    EXPECT_EQ(nlohmann::json::parse(response->body)["message"],
              "请求带有多个 X-Vellumor-Token 请求头，请只附上一个令牌后重试。");
  }
  // The page's answer to an unknown address says nothing of the service.
  auto beyond_health = send("GET", "/health/x", {});
  ASSERT_TRUE(beyond_health);
  EXPECT_EQ(beyond_health->body.find("uptime_seconds"), std::string::npos) << beyond_health->body;
  // The refused shutdown left the service running.
  auto health = send("GET", "/health", {});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(ApiTokenTest, AFirstPageLoadWithTheTokenIsServedAsItIsAndSetsNoCookie) {
  // The page takes the token out of its address itself; a cookie would go to
  // every other server on 127.0.0.1 the author's browser visits.
  auto response = send("GET", "/book/b1/workbench?chapter=2&token=" + token_ + "&tab=bible", {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body;
  EXPECT_FALSE(response->has_header("Set-Cookie"));
  EXPECT_FALSE(response->has_header("Location"));

  // The access log keeps the address, never the token in it.
  EXPECT_EQ(backend_.stop(SIGTERM), 0);
  const std::string log = read_file(backend_.log_file());
  EXPECT_NE(log.find("/book/b1/workbench?chapter=2&token=***&tab=bible"), std::string::npos);
  EXPECT_EQ(log.find(token_), std::string::npos);
}

TEST_F(ApiTokenTest, TheLauncherHandsTheTokenOverAndItsClientCarriesIt) {
  TempDir other;
  BackendProcess launched(other.path());
  ASSERT_TRUE(launched.start());
  ASSERT_TRUE(launched.wait_ready()) << launched.stderr_text();
  std::ifstream file(launched.data_dir() / "api_token");
  const std::string stored((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, launched.token());
  auto response = launched.client().Get("/api/v1/novels/");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto stop = launched.client().Post("/internal/shutdown");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(launched.wait_exit(), 0);
}

}  // namespace

namespace {

// What a web page or a clumsy client can make the real program do: a page
// elsewhere could open the planning streams (GET, so the Origin went
// unchecked) and spend the author's model key, and a stream for a book that
// does not exist ran a model call or watched for an hour.

class ApiBoundariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start());
    ASSERT_TRUE(backend_.wait_ready()) << backend_.stderr_text();
    const nlohmann::json book{{"novel_id", "mine"}, {"title", "书"}, {"author", "作者"}};
    auto created = backend_.client().Post("/api/v1/novels/", book.dump(), "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
  }

  // Status and body of one request; streams are cut after their head.
  std::pair<int, std::string> send(const std::string& method, const std::string& path,
                                   const httplib::Headers& headers) {
    httplib::Client client = backend_.client();
    client.set_read_timeout(5, 0);
    if (method == "POST") {
      auto result = client.Post(path, headers, "{}", "application/json");
      return {result ? result->status : 0, result ? result->body : ""};
    }
    int status = 0;
    std::string body;
    client.Get(
        path, headers,
        [&](const httplib::Response& response) {
          status = response.status;
          return response.status != 200;  // a stream that opened is enough
        },
        [&](const char* data, std::size_t length) {
          body.append(data, length);
          return true;
        });
    return {status, body};
  }

  TempDir dir_;
  BackendProcess backend_{dir_.path()};
};

TEST_F(ApiBoundariesTest, AForeignOriginMayNeitherStartWorkNorReadManuscripts) {
  const std::string own = "http://127.0.0.1:" + std::to_string(backend_.port());
  struct Row {
    std::string method, path;
    int foreign_status;
  };
  const Row rows[] = {
      {"GET", "/api/v1/planning/novels/mine/macro/stream", 403},
      {"GET", "/api/v1/planning/novels/mine/macro/progress/stream", 403},
      {"POST", "/api/v1/planning/novels/mine/macro/generate", 403},
      {"GET", "/api/v1/novels/mine", 403},
      {"GET", "/api/v1/novels/mine/chapters", 403},
      {"GET", "/api/v1/llm-control", 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    for (const std::string origin : {"http://evil.test", "null"}) {
      const auto [status, body] = send(row.method, row.path, {{"Origin", origin}});
      EXPECT_EQ(status, row.foreign_status) << origin;
      if (status == 403) {
        EXPECT_EQ(nlohmann::json::parse(body)["message"], "Origin not allowed");
      }
    }
    // The service's own page may.
    EXPECT_NE(send(row.method, row.path, {{"Origin", own}}).first, 403);
  }
}

TEST_F(ApiBoundariesTest, RoutesWithoutABodyRefuseAMalformedOneBeforeActing) {
  // A route that takes no body used to act on any body it was sent.
  const std::string deep(100000, '[');
  const std::string bodies[] = {"{\"a\": ", "\"\xff\xfe\"", deep, "{} trailing"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 12));
    httplib::Client client = backend_.client();
    auto deleted = client.Delete("/api/v1/novels/mine", body, "application/json");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 422) << deleted->body;
    EXPECT_EQ(nlohmann::json::parse(deleted->body)["details"][0]["type"], "json_invalid");
    auto stop = client.Post("/internal/shutdown", body, "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 422);
  }
  // Nothing was deleted and the service still runs; an empty or well-formed body is fine.
  auto book = backend_.client().Get("/api/v1/novels/mine");
  ASSERT_TRUE(book);
  EXPECT_EQ(book->status, 200);
  auto deleted = backend_.client().Delete("/api/v1/novels/mine", "{}", "application/json");
  ASSERT_TRUE(deleted);
  EXPECT_LT(deleted->status, 300) << deleted->body;
}

TEST_F(ApiBoundariesTest, AnUnknownBookAnswers404BeforeAnyWorkStarts) {
  const char* paths[][2] = {
      {"GET", "/api/v1/planning/novels/nobody/macro/stream"},
      {"GET", "/api/v1/planning/novels/nobody/macro/progress/stream"},
      {"POST", "/api/v1/planning/novels/nobody/macro/generate"},
  };
  for (const auto& [method, path] : paths) {
    SCOPED_TRACE(path);
    const auto [status, body] = send(method, path, {});
    EXPECT_EQ(status, 404) << body;
    if (status == 404) {
      EXPECT_EQ(nlohmann::json::parse(body)["message"], "小说不存在: nobody");
    }
  }
  // Nothing was planned for it.
  auto progress = backend_.client().Get("/api/v1/planning/novels/nobody/macro/progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(nlohmann::json::parse(progress->body)["data"]["status"], "idle");
}

}  // namespace
