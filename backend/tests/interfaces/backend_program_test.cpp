// The backend program end to end: argument, start sequence, /health, signals,
// log file.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <regex>

#include "support/backend_process.h"
#include "support/backend_root_files.h"
#include "support/temp_dir.h"

namespace {

TEST(BackendProgramTest, AnswersHealthOnTheGivenLoopbackPortAndStopsCleanly) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start());
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();

  httplib::Client client("127.0.0.1", backend.port());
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
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  pid=\d+ +api\.main +)"
                                                R"(\w+\.cpp:\d+ +  Uptime: +\d+\.\d\ds \(\d+\.\d\dh\)\n)")))
      << log;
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
  auto response = httplib::Client("127.0.0.1", backend.port()).Get("/api/v1/system/feedback-log-snapshot");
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
  ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_ROOT", (dir / "root-without-contract").string()}}}));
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
  httplib::Client client("127.0.0.1", backend.port());
  auto response = client.Post("/internal/shutdown");
  ASSERT_TRUE(response);
  EXPECT_EQ(nlohmann::json::parse(response->body), (nlohmann::json{{"ok", true}, {"message", "shutting down"}}));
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
    auto response = httplib::Client("127.0.0.1", backend.port()).Get("/");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, R"({"message":"Vellumor API","release":"1.0.2"})");
  }
  dir.write("root/frontend/dist/index.html", "<title>Vellumor · 笺舟</title>");
  dir.write("root/frontend/dist/assets/app.js", "console.log(1)");
  add_worldbuilding_contract(dir / "root");
  BackendProcess backend(dir / "ui");
  ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_ROOT", (dir / "root").string()}}}));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  httplib::Client client("127.0.0.1", backend.port());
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
  httplib::Client client("127.0.0.1", backend.port());
  auto created = client.Post("/api/v1/novels/", R"({"novel_id":"private","title":"书","author":"作者"})",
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
