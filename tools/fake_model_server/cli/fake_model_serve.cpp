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
// is empty the calls answer the short text again. With {"answers": […],
// "marker": "…"} they are kept for the calls whose prompt carries the marker
// (the next chapter's prose, say), which take them before the plain queue.
//
//   fake_model_serve --key <key> --mock-answers [--piece-delay-ms <ms>] [--answer-delay-ms <ms>]
//
// With --mock-answers, a call with no queued answer gets the keyless mock's
// answer to its prompt instead of the short text, so a book's autopilot runs
// its whole course against the gateway; streamed answers come in pieces with
// the given pause before each, whole answers after the other pause: slow
// enough for a page to watch the chapter being written and audited.
//
//   fake_model_serve --key <key> --mock-answers --asked-length
//
// With --asked-length besides, a chapter's, beat's or scene's prose is varied
// Chinese prose of the length its prompt asks (each call its own), not the
// mock's marked sample: a benchmark's book then stores what a real one would.
//
// POST /__damage {"modes": ["think_block", "cut_at_length", …], "first_byte_delay_ms": n} damages
// every following queued or short answer the way a real model would (fake_model_server/damage.h
// names the modes);
// {"modes": []} ends it.
//
// POST /__hold {"marker": "…", "after_pieces": n} holds the next call whose
// prompt carries the marker: a streamed answer stops after its first n pieces,
// a whole answer before it is sent, until POST /__release {"marker": "…"} lets
// it go (or two minutes pass). GET /__holds lists the holds and whether a call
// is standing at each, so a scenario looks at a stage that cannot slip past.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_model_server/damage.h"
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
  // An empty `marker` queues for any call.
  void push(const nlohmann::json& answers, const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& answer : answers) {
      if (answer.is_string()) queued_.push_back({marker, answer.get<std::string>()});
    }
  }

  // The first answer kept for a marker the request's prompt carries, else
  // the first plain one.
  std::optional<std::string> try_next(const fm::RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.empty()) return std::nullopt;
    const std::string prompt = request.json().dump();
    auto chosen = queued_.end();
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (!it->marker.empty() && prompt.find(it->marker) != std::string::npos) {
        chosen = it;
        break;
      }
      if (it->marker.empty() && chosen == queued_.end()) chosen = it;
    }
    if (chosen == queued_.end()) return std::nullopt;
    std::string answer = std::move(chosen->text);
    queued_.erase(chosen);
    return answer;
  }

 private:
  struct Queued {
    std::string marker;
    std::string text;
  };
  std::mutex mutex_;
  std::deque<Queued> queued_;
};

using fm::damage::pieces_of;

// The damage the scenario asked for, applied to every following answer.
class DamageSetting {
 public:
  void set(std::vector<fm::damage::Mode> modes, fm::damage::Options options) {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_ = std::move(modes);
    options_ = options;
  }
  // The answer damaged, or nothing while no damage is set.
  std::optional<fm::damage::Damaged> damaged(const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (modes_.empty()) return std::nullopt;
    return fm::damage::apply(modes_, answer, options_);
  }

 private:
  std::mutex mutex_;
  std::vector<fm::damage::Mode> modes_;
  fm::damage::Options options_;
};

// Calls held at a marker of their prompt until the scenario releases them. A
// hold catches one call; a released or timed-out hold is gone.
class Holds {
 public:
  struct Caught {
    std::string marker;
    std::size_t after_pieces = 0;
  };

  void add(std::string marker, std::size_t after_pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    holds_.push_back({std::move(marker), after_pieces, false, false, false});
  }

  // The hold whose marker the request's prompt carries, now taken by this call.
  std::optional<Caught> catch_call(const fm::RecordedRequest& request) {
    const auto body = request.json();
    if (!body.is_object()) return std::nullopt;
    const std::string text = body.dump();  // the prompt's characters unescaped
    std::lock_guard<std::mutex> lock(mutex_);
    for (Hold& hold : holds_) {
      if (hold.caught || text.find(hold.marker) == std::string::npos) continue;
      hold.caught = true;
      return Caught{hold.marker, hold.after_pieces};
    }
    return std::nullopt;
  }

  // Stands until the marker is released; never longer than two minutes, so a
  // scenario that fails half way does not keep the backend's call forever.
  void wait(const std::string& marker) {
    std::unique_lock<std::mutex> lock(mutex_);
    Hold* hold = find(marker);
    if (hold == nullptr) return;
    hold->standing = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(2), [&] { return closing_ || released(marker); });
    drop(marker);
  }

  bool release(const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    Hold* hold = find(marker);
    if (hold == nullptr) return false;
    hold->released = true;
    if (!hold->caught) drop(marker);
    changed_.notify_all();
    return true;
  }

  void release_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }

  nlohmann::json list() {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json rows = nlohmann::json::array();
    for (const Hold& hold : holds_) {
      rows.push_back({{"marker", hold.marker},
                      {"after_pieces", hold.after_pieces},
                      {"standing", hold.standing}});
    }
    return rows;
  }

 private:
  struct Hold {
    std::string marker;
    std::size_t after_pieces;
    bool caught;
    bool standing;
    bool released;
  };

  Hold* find(const std::string& marker) {
    for (Hold& hold : holds_) {
      if (hold.marker == marker) return &hold;
    }
    return nullptr;
  }
  bool released(const std::string& marker) {
    const Hold* hold = find(marker);
    return hold == nullptr || hold->released;
  }
  void drop(const std::string& marker) {
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
      if (it->marker == marker) {
        holds_.erase(it);
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Hold> holds_;
  bool closing_ = false;
};

// Puts a caught hold on `reply`: a stream stands before its piece `after_pieces`,
// a whole answer stands here before it is sent.
fm::Reply held(fm::Reply reply, const Holds::Caught& caught, const std::shared_ptr<Holds>& holds) {
  if (reply.pieces.empty()) {
    holds->wait(caught.marker);
    return reply;
  }
  auto earlier = reply.before_piece;
  reply.before_piece = [earlier, caught, holds](std::size_t index) {
    if (earlier) earlier(index);
    if (index == caught.after_pieces) holds->wait(caught.marker);
  };
  return reply;
}

bool wants_stream(const fm::RecordedRequest& request) {
  const auto body = request.json();
  return body.is_object() && body.value("stream", false);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  bool mock_answers = false;
  fm::MockProse prose = fm::MockProse::kSample;
  fm::MockAnswerPace pace;
  for (int index = 1; index < argc; ++index) {
    const std::string flag = argv[index];
    if (flag == "--mock-answers") mock_answers = true;
    if (flag == "--asked-length") prose = fm::MockProse::kAskedLength;
    if (index + 1 >= argc) continue;
    if (flag == "--key") key = argv[index + 1];
    if (flag == "--piece-delay-ms") pace.piece_delay_ms = std::atoi(argv[index + 1]);
    if (flag == "--answer-delay-ms") pace.answer_delay_ms = std::atoi(argv[index + 1]);
  }
  if (key.empty() || pace.piece_delay_ms < 0 || pace.answer_delay_ms < 0) {
    std::cerr << "usage: fake_model_serve --key <key> [--mock-answers [--asked-length] "
                 "[--piece-delay-ms <ms>] "
                 "[--answer-delay-ms <ms>]]\n";
    return 2;
  }
  fm::FakeModelServer server;
  AnswerQueue answers;
  DamageSetting damage;
  auto holds = std::make_shared<Holds>();
  const fm::Handler mock_chat = fm::mock_answering_chat(pace, prose);
  const fm::Handler mock_responses = fm::mock_answering_responses(pace, prose);
  auto chat = guarded(
      key, [&answers, &damage, mock_answers, mock_chat](const fm::RecordedRequest& request) {
        const std::optional<std::string> queued = answers.try_next(request);
        if (!queued && mock_answers) return mock_chat(request);
        const std::string answer = queued.value_or(kAnswer);
        if (auto damaged = damage.damaged(answer))
          return fm::damage::chat_reply(*damaged, wants_stream(request));
        if (wants_stream(request))
          return fm::Reply::sse(fm::wire::chat_stream(pieces_of(answer, 4)));
        return fm::Reply::json(fm::wire::chat_answer(answer, 8, 8));
      });
  auto responses = guarded(
      key, [&answers, &damage, mock_answers, mock_responses](const fm::RecordedRequest& request) {
        const std::optional<std::string> queued = answers.try_next(request);
        if (!queued && mock_answers) return mock_responses(request);
        const std::string answer = queued.value_or(kAnswer);
        if (auto damaged = damage.damaged(answer))
          return fm::damage::responses_reply(*damaged, wants_stream(request));
        if (wants_stream(request))
          return fm::Reply::sse(fm::wire::responses_stream(pieces_of(answer, 4)));
        return fm::Reply::json(fm::wire::responses_answer({answer}, 8, 8));
      });
  const auto holding = [holds](fm::Handler answer) {
    return fm::Handler([holds, answer](const fm::RecordedRequest& request) {
      fm::Reply reply = answer(request);
      if (reply.status != 200) return reply;  // a refused call never takes a hold
      const std::optional<Holds::Caught> caught = holds->catch_call(request);
      return caught ? held(std::move(reply), *caught, holds) : reply;
    });
  };
  chat = holding(chat);
  responses = holding(responses);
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
    const auto marker = body.find("marker");
    answers.push(body["answers"],
                 marker != body.end() && marker->is_string() ? marker->get<std::string>() : "");
    return fm::Reply::json({{"queued", body["answers"].size()}});
  });
  server.on("POST", "/__damage", [&damage](const fm::RecordedRequest& request) {
    const auto body = request.json();
    if (!body.is_object() || !body.contains("modes") || !body["modes"].is_array()) {
      return fm::Reply::json(fm::wire::error_body("damage needs a list of mode names"), 400);
    }
    std::vector<fm::damage::Mode> modes;
    for (const auto& name : body["modes"]) {
      const auto mode =
          name.is_string() ? fm::damage::mode_named(name.get<std::string>()) : std::nullopt;
      if (!mode)
        return fm::Reply::json(fm::wire::error_body("unknown damage mode: " + name.dump()), 400);
      modes.push_back(*mode);
    }
    fm::damage::Options options;
    if (body.contains("first_byte_delay_ms") && body["first_byte_delay_ms"].is_number_unsigned()) {
      options.first_byte_delay_ms = body["first_byte_delay_ms"].get<int>();
    }
    damage.set(std::move(modes), options);
    return fm::Reply::json({{"modes", body["modes"]}});
  });
  server.on("POST", "/__hold", [holds](const fm::RecordedRequest& request) {
    const auto body = request.json();
    const bool valid =
        body.is_object() && body.contains("marker") && body["marker"].is_string() &&
        !body["marker"].get<std::string>().empty() &&
        (!body.contains("after_pieces") || body["after_pieces"].is_number_unsigned());
    if (!valid)
      return fm::Reply::json(
          fm::wire::error_body("a hold needs a marker text and a piece count from 0"), 400);
    holds->add(body["marker"].get<std::string>(), body.value("after_pieces", std::size_t{0}));
    return fm::Reply::json({{"held", body["marker"]}});
  });
  server.on("POST", "/__release", [holds](const fm::RecordedRequest& request) {
    const auto body = request.json();
    if (!body.is_object() || !body.contains("marker") || !body["marker"].is_string()) {
      return fm::Reply::json(fm::wire::error_body("a release needs the marker of its hold"), 400);
    }
    const bool found = holds->release(body["marker"].get<std::string>());
    return found ? fm::Reply::json({{"released", body["marker"]}})
                 : fm::Reply::json(fm::wire::error_body("no hold with that marker"), 404);
  });
  server.on("GET", "/__holds",
            [holds](const fm::RecordedRequest&) { return fm::Reply::json(holds->list()); });
  server.on("GET", "/__requests", [&server](const fm::RecordedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& request : server.requests()) {
      if (request.path.rfind("/__", 0) == 0) continue;  // the scenario's own control calls
      list.push_back(
          {{"method", request.method}, {"path", request.path}, {"key", bearer_key(request)}});
    }
    return fm::Reply::json(list);
  });
  std::cout << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  holds->release_all();  // the server's stop waits for its answering threads
  return 0;
}
