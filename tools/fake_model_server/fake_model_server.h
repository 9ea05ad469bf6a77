#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// A model endpoint on loopback for tests and benchmarks. Each test scripts the
// answers of the paths it needs; the server records every request it gets.
// Answers use the real wire formats (see wire.h for builders of the bodies
// and event streams of OpenAI, Anthropic, Gemini, embeddings and model lists).
namespace vellumor::fake_model {

// One request as the server saw it. Header names are matched without regard
// to letter case.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point received_at{};  // when the server read it

  // The first header of that name, "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first query value of that name, "" when absent.
  std::string query_value(std::string_view name) const;
  bool has_query(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  nlohmann::json json() const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;                 // the whole body, unless `pieces` is set
  std::vector<std::string> pieces;  // sent one after another as separate chunks
  int piece_delay_ms = 0;           // pause before each piece
  int first_byte_delay_ms = 0;      // silence before anything is sent (a slow model's first token)
  bool break_after_pieces = false;  // drop the connection instead of ending the body
  // Called on the sending thread before each piece with its index: a scenario
  // can keep a stream standing at one piece until it lets it go on.
  std::function<void(std::size_t)> before_piece;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply json(const nlohmann::json& body, int status = 200);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // An event stream: each entry is one event's text without the closing blank
  // line ("event: x\ndata: {...}"); each event goes out as its own chunk.
  static Reply sse(const std::vector<std::string>& events, int piece_delay_ms = 0);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Thread safe: tests script and inspect it while the server threads answer.
class FakeModelServer {
 public:
  // Listens on 127.0.0.1 at a free port until destroyed.
  FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;
  ~FakeModelServer();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Answers `method` requests to `path` with `replies` in order; the last one
  // repeats. Replaces an earlier script of the same route.
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& path, Handler handler);

  // Every request so far, in arrival order; or those to `path`.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  std::size_t count(const std::string& path) const;
  // Streamed answers whose reader went away before their last piece.
  std::size_t abandoned_streams() const;
  void clear_requests();

  // Answer for a route without a script: 404 with an OpenAI-style error body.
  static Reply unscripted(const RecordedRequest& request);

 private:
  struct State;

  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace vellumor::fake_model
