#pragma once

// The real program with its worker on, passing every 0.2 s, and its one model
// profile pointing at a fake model gateway on loopback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/backend_process.h"

// Words of the opening sentence of the chapter writer's prompt: a model call
// that carries them writes a chapter's prose.
inline constexpr char kChapterProseMarker[] = "负责写出一章完整的正文";

// Starts `backend` and points its active profile at `gateway_base_url`;
// `extra_env` adds to (or, with nullopt, unsets in) the worker's environment.
inline ::testing::AssertionResult start_worker_backend_against(
    BackendProcess& backend, const std::string& gateway_base_url,
    const std::map<std::string, std::optional<std::string>>& extra_env = {}) {
  BackendProcess::Options options;
  options.env["DISABLE_AUTO_DAEMON"] = "0";
  options.env["VELLUMOR_AUTOPILOT_POLL_SECONDS"] = "0.2";
  for (const auto& [name, value] : extra_env) options.env[name] = value;
  if (!backend.start(options))
    return ::testing::AssertionFailure() << "the backend could not be spawned";
  if (!backend.wait_ready(60.0)) return ::testing::AssertionFailure() << backend.stderr_text();
  const nlohmann::ordered_json profile = {{"id", "main"},
                                          {"name", "测试配置"},
                                          {"base_url", gateway_base_url + "/v1"},
                                          {"api_key", "sk-test-0123456789"},
                                          {"model", "fake-model"},
                                          {"use_legacy_chat_completions", true}};
  const nlohmann::ordered_json body{{"active_profile_id", "main"}, {"profiles", {profile}}};
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  const auto answer = client.Put("/api/v1/llm-control", body.dump(), "application/json");
  if (!answer || answer->status != 200) {
    return ::testing::AssertionFailure() << "the model profile was not saved: "
                                         << (answer ? answer->body : std::string("no answer"));
  }
  return ::testing::AssertionSuccess();
}
