/*
 * Runs an HTTP server on a free loopback port that records incoming requests and answers them from
 * scripts. The constructor binds the port and starts the listening thread; on() stores a handler
 * under an exact method and path. State::answer records the request, looks up its handler, and
 * sends the Reply either as one body or piece by piece. Handlers run outside the lock that guards
 * routes and records, so tests can add scripts or read requests while the server is working. The
 * destructor stops the server and joins its thread.
 */
#include "fake_model_server/fake_model_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace vellumor::fake_model {

namespace {

// HTTP header names ignore case. The casts matter because std::tolower is undefined for negative
// char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Returns the first match when a header is repeated. A missing header and an empty one both give
// an empty string; has_header tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return same_name(entry.first, name); });
}

std::string RecordedRequest::query_value(std::string_view name) const {
  auto found = query.find(std::string(name));
  return found == query.end() ? "" : found->second;
}

bool RecordedRequest::has_query(std::string_view name) const {
  return query.count(std::string(name)) > 0;
}

nlohmann::json RecordedRequest::json() const {
  // With exceptions turned off, a body that is not JSON comes back as a discarded value, which is
  // turned into null. A body holding the literal null looks the same to the caller.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

Reply Reply::json(const nlohmann::json& body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::sse(const std::vector<std::string>& events, int piece_delay_ms) {
  Reply reply;
  reply.content_type = "text/event-stream";
  // A blank line ends a server-sent event, so "data: x" is stored as "data: x" plus two newlines.
  // Events must arrive with their field names already written.
  for (const auto& event : events) reply.pieces.push_back(event + "\n\n");
  reply.piece_delay_ms = piece_delay_ms;
  return reply;
}

struct FakeModelServer::State {
  httplib::Server server;
  std::thread thread;

  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // guarded by mu
  std::vector<RecordedRequest> recorded;                          // guarded by mu
  std::atomic<std::size_t> abandoned{0};  // streams whose reader left before their last piece

  // Called on the HTTP library's worker threads, possibly several at once, so shared members are
  // touched only under mu or through the atomic.
  void answer(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded_request;
    recorded_request.method = request.method;
    recorded_request.path = request.path;
    for (const auto& [name, value] : request.params) recorded_request.query.emplace(name, value);
    for (const auto& [name, value] : request.headers)
      recorded_request.headers.emplace_back(name, value);
    recorded_request.body = request.body;
    recorded_request.received_at = std::chrono::steady_clock::now();
    Handler handler;
    {
      // The request is recorded before its reply is made, so a client that has its answer will
      // find the request in the list. The handler is copied so it can run after the lock is
      // released; a handler that calls requests() or on() would otherwise deadlock.
      std::lock_guard lock(mu);
      recorded.push_back(recorded_request);
      auto found = routes.find({request.method, request.path});
      if (found != routes.end()) handler = found->second;
    }
    Reply reply =
        handler ? handler(recorded_request) : FakeModelServer::unscripted(recorded_request);
    if (reply.first_byte_delay_ms > 0) {
      // Headers count as bytes: a slow model's gateway sends nothing at all.
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.first_byte_delay_ms));
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    // A reply without pieces is sent as one body, and its piece delay, break and before_piece
    // settings have no effect.
    if (reply.pieces.empty()) {
      response.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider below runs after this method has returned, so it must own what it uses. Shared
    // pointers also make copies of the lambda advance the same position.
    auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.pieces));
    auto next = std::make_shared<std::size_t>(0);
    const int delay_ms = reply.piece_delay_ms;
    const bool break_after = reply.break_after_pieces;
    auto before_piece = reply.before_piece;
    response.set_chunked_content_provider(
        reply.content_type, [this, pieces, next, delay_ms, break_after, before_piece](
                                std::size_t, httplib::DataSink& sink) {
          // One call sends one piece. With two pieces, the first two calls write and the third
          // finds the position at 2 and ends the stream.
          if (*next >= pieces->size()) {
            if (break_after) return false;  // the connection drops without the closing chunk
            sink.done();
            return true;
          }
          // The callback gets the zero-based index of the piece about to go out, and runs before
          // the delay.
          if (before_piece) before_piece(*next);
          if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          const std::string& piece = (*pieces)[(*next)++];
          if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) {
            // Returning false ends the stream, so an abandoned one is counted once. Deliberate
            // breaks return earlier and are not counted.
            ++abandoned;
            return false;
          }
          return true;
        });
  }
};

FakeModelServer::FakeModelServer() : state_(std::make_shared<State>()) {
  // The handler holds a plain pointer to the State that owns the server; the destructor joins the
  // thread before that State is released.
  auto* state = state_.get();
  auto handler = [state](const httplib::Request& request, httplib::Response& response) {
    state->answer(request, response);
  };
  // Pieces of a stream must leave at once, not wait for the previous ACK.
  state_->server.set_tcp_nodelay(true);
  // The library's own routing accepts any path, and answer() does the real lookup, so scripts can
  // be added or replaced after the server has started.
  state_->server.Get(R"(.*)", handler);
  state_->server.Post(R"(.*)", handler);
  state_->server.Put(R"(.*)", handler);
  state_->server.Delete(R"(.*)", handler);
  // Binding happens before the thread starts, so the port is known, and a failure throws, while
  // still in the constructor.
  port_ = state_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model server could not bind a loopback port");
  state_->thread = std::thread([state] { state->server.listen_after_bind(); });
  // Waits up to about one second, 500 rounds of 2 ms, for the listening loop to come up.
  for (int attempt = 0; attempt < 500 && !state_->server.is_running(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeModelServer::~FakeModelServer() {
  // stop() makes the listening call return, which lets join() finish. Destroying a thread that is
  // still joinable would terminate the program.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeModelServer::on(const std::string& method, const std::string& path,
                         std::vector<Reply> replies) {
  // An empty list would make size() - 1 below wrap around to a huge index.
  if (replies.empty()) throw std::invalid_argument("a script needs at least one reply");
  auto script = std::make_shared<std::vector<Reply>>(std::move(replies));
  // The stored handler is copied for each request, so the position and its mutex are shared among
  // the copies; a plain counter would restart each time.
  auto used = std::make_shared<std::size_t>(0);
  auto script_mu = std::make_shared<std::mutex>();
  on(method, path, [script, used, script_mu](const RecordedRequest&) {
    std::lock_guard lock(*script_mu);
    // The last reply repeats once the script runs out: two replies are served as 0, 1, 1, 1.
    std::size_t index = std::min(*used, script->size() - 1);
    ++*used;
    return (*script)[index];
  });
}

void FakeModelServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mu);
  // Replaces an earlier handler for the same method and path. A request that has already copied
  // the old one still finishes with it.
  state_->routes[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so the caller can go through it while new requests arrive.
  return state_->recorded;
}

std::vector<RecordedRequest> FakeModelServer::requests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> matching;
  for (const auto& request : state_->recorded) {
    // Compares the path only, so requests of different methods to one path are returned together,
    // in order of arrival.
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

std::size_t FakeModelServer::count(const std::string& path) const { return requests(path).size(); }

std::size_t FakeModelServer::abandoned_streams() const { return state_->abandoned.load(); }

void FakeModelServer::clear_requests() {
  std::lock_guard lock(state_->mu);
  // Forgets only the recorded requests. Routes, script positions and the count of abandoned
  // streams carry on.
  state_->recorded.clear();
}

Reply FakeModelServer::unscripted(const RecordedRequest& request) {
  // Names the method and path in the error, so a failing test shows which script it lacks.
  return Reply::json({{"error",
                       {{"message", "no script for " + request.method + " " + request.path},
                        {"type", "invalid_request_error"}}}},
                     404);
}

}  // namespace vellumor::fake_model
