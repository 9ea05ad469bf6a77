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
// reached the gateway with the key the author typed. POST /__answers with
// {"answers": ["…", …]} queues the texts that the next model calls answer, one
// each, in order (a streamed answer arrives in several pieces); once the queue
// is empty the calls answer the short text again.
//
//   fake_model_serve --key <key> --mock-answers [--piece-delay-ms <ms>] [--answer-delay-ms <ms>]
//
// With --mock-answers, a call with no queued answer gets the keyless mock's
// answer to its prompt instead of the short text, so a book's autopilot runs
// its whole course against the gateway; streamed answers come in pieces with
// the given pause before each, whole answers after the other pause: slow
// enough for a page to watch the chapter being written and audited.

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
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

class AnswerQueue {
 public:
  void push(const nlohmann::json& answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& answer : answers) {
      if (answer.is_string()) queued_.push_back(answer.get<std::string>());
    }
  }

  std::optional<std::string> try_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.empty()) return std::nullopt;
    std::string answer = std::move(queued_.front());
    queued_.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> queued_;
};

// Cuts a text into up to `count` pieces at character boundaries, as a model streams it.
std::vector<std::string> pieces_of(const std::string& text, std::size_t count) {
  std::vector<std::string> pieces;
  const std::size_t step = text.size() / count + 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start + step < text.size() ? start + step : text.size();
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

bool wants_stream(const fm::RecordedRequest& request) {
  const auto body = request.json();
  return body.is_object() && body.value("stream", false);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  bool mock_answers = false;
  fm::MockAnswerPace pace;
  for (int index = 1; index < argc; ++index) {
    const std::string flag = argv[index];
    if (flag == "--mock-answers") mock_answers = true;
    if (index + 1 >= argc) continue;
    if (flag == "--key") key = argv[index + 1];
    if (flag == "--piece-delay-ms") pace.piece_delay_ms = std::atoi(argv[index + 1]);
    if (flag == "--answer-delay-ms") pace.answer_delay_ms = std::atoi(argv[index + 1]);
  }
  if (key.empty() || pace.piece_delay_ms < 0 || pace.answer_delay_ms < 0) {
    std::cerr << "usage: fake_model_serve --key <key> [--mock-answers [--piece-delay-ms <ms>] [--answer-delay-ms <ms>]]\n";
    return 2;
  }
  fm::FakeModelServer server;
  AnswerQueue answers;
  const fm::Handler mock_chat = fm::mock_answering_chat(pace);
  const fm::Handler mock_responses = fm::mock_answering_responses(pace);
  auto chat = guarded(key, [&answers, mock_answers, mock_chat](const fm::RecordedRequest& request) {
    const std::optional<std::string> queued = answers.try_next();
    if (!queued && mock_answers) return mock_chat(request);
    const std::string answer = queued.value_or(kAnswer);
    if (wants_stream(request)) return fm::Reply::sse(fm::wire::chat_stream(pieces_of(answer, 4)));
    return fm::Reply::json(fm::wire::chat_answer(answer, 8, 8));
  });
  auto responses = guarded(key, [&answers, mock_answers, mock_responses](const fm::RecordedRequest& request) {
    const std::optional<std::string> queued = answers.try_next();
    if (!queued && mock_answers) return mock_responses(request);
    const std::string answer = queued.value_or(kAnswer);
    if (wants_stream(request)) return fm::Reply::sse(fm::wire::responses_stream(pieces_of(answer, 4)));
    return fm::Reply::json(fm::wire::responses_answer({answer}, 8, 8));
  });
  auto models = guarded(key, [](const fm::RecordedRequest&) {
    return fm::Reply::json(fm::wire::model_list({"fake-writer-1", "fake-editor-1"}));
  });
  for (const std::string prefix : {"", "/v1"}) {
    server.on("POST", prefix + "/chat/completions", chat);
    server.on("POST", prefix + "/responses", responses);
    server.on("GET", prefix + "/models", models);
  }
  server.on("POST", "/__answers", [&answers](const fm::RecordedRequest& request) {
    const auto body = request.json();
    if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array()) {
      return fm::Reply::json(fm::wire::error_body("answers must be a list of texts"), 400);
    }
    answers.push(body["answers"]);
    return fm::Reply::json({{"queued", body["answers"].size()}});
  });
  server.on("GET", "/__requests", [&server](const fm::RecordedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& request : server.requests()) {
      if (request.path.rfind("/__", 0) == 0) continue;  // the scenario's own control calls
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
