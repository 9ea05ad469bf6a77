// The fake model endpoint as a program, for scenarios outside C++ (browser
// scenarios): an OpenAI-compatible gateway on loopback that accepts one key.
//
//   fake_model_serve --key <key>
//
// Prints the port on the first line of standard output and serves until its
// standard input closes. Chat Completions and Responses calls (streamed or
// not) answer a short Chinese text; /models lists two models; any other key is
// refused with 401 as a real gateway does. GET /__requests lists what arrived
// (path and the key each request carried) so a scenario can check that a call
// reached the gateway with the key the author typed.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"

namespace fm = vellumor::fake_model;

namespace {

constexpr const char* kAnswer = "连接正常，笺舟已收到。";

std::string bearer_key(const fm::RecordedRequest& request) {
  const std::string header = request.header("Authorization");
  const std::string prefix = "Bearer ";
  return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : header;
}

fm::Handler guarded(const std::string& key, fm::Handler answer) {
  return [key, answer](const fm::RecordedRequest& request) {
    if (bearer_key(request) != key) {
      return fm::Reply::json(fm::wire::error_body("Incorrect API key provided"), 401);
    }
    return answer(request);
  };
}

bool wants_stream(const fm::RecordedRequest& request) {
  const auto body = request.json();
  return body.is_object() && body.value("stream", false);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  for (int index = 1; index + 1 < argc; ++index) {
    if (std::string(argv[index]) == "--key") key = argv[index + 1];
  }
  if (key.empty()) {
    std::cerr << "usage: fake_model_serve --key <key>\n";
    return 2;
  }
  fm::FakeModelServer server;
  auto chat = guarded(key, [](const fm::RecordedRequest& request) {
    if (wants_stream(request)) return fm::Reply::sse(fm::wire::chat_stream({kAnswer}));
    return fm::Reply::json(fm::wire::chat_answer(kAnswer, 8, 8));
  });
  auto responses = guarded(key, [](const fm::RecordedRequest& request) {
    if (wants_stream(request)) return fm::Reply::sse(fm::wire::responses_stream({kAnswer}));
    return fm::Reply::json(fm::wire::responses_answer({kAnswer}, 8, 8));
  });
  auto models = guarded(key, [](const fm::RecordedRequest&) {
    return fm::Reply::json(fm::wire::model_list({"fake-writer-1", "fake-editor-1"}));
  });
  for (const std::string prefix : {"", "/v1"}) {
    server.on("POST", prefix + "/chat/completions", chat);
    server.on("POST", prefix + "/responses", responses);
    server.on("GET", prefix + "/models", models);
  }
  server.on("GET", "/__requests", [&server](const fm::RecordedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& request : server.requests()) {
      if (request.path == "/__requests") continue;
      list.push_back({{"method", request.method}, {"path", request.path}, {"key", bearer_key(request)}});
    }
    return fm::Reply::json(list);
  });
  std::cout << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
