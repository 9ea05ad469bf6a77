// The backend program end to end: argument, start sequence, /health, signals,
// log file.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "support/backend_process.h"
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
                                                R"(backend_server\.cpp:\d+ +  Uptime: +\d+\.\d\ds \(\d+\.\d\dh\)\n)")))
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

TEST(BackendProgramTest, DotEnvInTheBackendRootOverridesTheLogFile) {
  TempDir dir;
  auto root = dir / "root";
  auto chosen = dir / "chosen.log";
  dir.write("root/.env", "LOG_FILE=" + chosen.string() + "\n");
  BackendProcess backend(dir / "work");
  ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_ROOT", root.string()}}}));
  ASSERT_TRUE(backend.wait_ready()) << backend.stderr_text();
  EXPECT_EQ(backend.stop(SIGINT), 0);
  EXPECT_NE(read_file(chosen).find("Vellumor service is starting"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(backend.log_file()));
}

}  // namespace
