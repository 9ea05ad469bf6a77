/*
 * Serves collections and points over HTTP from memory, on a local port and its own thread. The
 * constructor registers the routes, binds the port and returns once the server runs. Each route
 * first calls `admit`, which records the request and checks the key, then locks `mu` while it uses
 * the shared State. The accessors take the same lock and return copies, so a test can call them
 * while requests arrive. The recorded data stays readable after stop().
 */
#include "fake_qdrant_server/fake_qdrant_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace vellumor::fake_qdrant {

using Json = nlohmann::json;

// Handlers and the server thread hold shared pointers to this, so it stays alive while they run.
// api_key needs no lock: it is set before the thread starts and then only read.
struct FakeQdrantServer::State {
  httplib::Server server;
  std::thread thread;
  std::string api_key;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;   // guarded by mu
  // Keeps creation order, which the name-sorted map below can't give. A name must enter and leave
  // both together.
  std::vector<std::string> order;  // guarded by mu
  std::map<std::string, std::map<std::string, Json>>
      collections;  // guarded by mu; point id → point
};

namespace {

Json ok(Json result) { return {{"result", std::move(result)}, {"status", "ok"}, {"time", 0.0}}; }

void answer(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Works over the shorter length, norms included, so a size mismatch is not reported. [1,0] against
// [1,1] gives 1/sqrt(1*2), about 0.707; a zero or empty vector gives 0 instead of a division by
// zero.
double cosine(const Json& left, const Json& right) {
  double dot = 0.0, a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const double x = left[i].get<double>(), y = right[i].get<double>();
    dot += x * y;
    a += x * x;
    b += y * y;
  }
  return a == 0.0 || b == 0.0 ? 0.0 : dot / std::sqrt(a * b);
}

}  // namespace

FakeQdrantServer::FakeQdrantServer(std::string api_key) : state_(std::make_shared<State>()) {
  state_->api_key = std::move(api_key);
  auto state = state_;
  // Records the request and checks the key; false when refused.
  auto admit = [state](const httplib::Request& request, httplib::Response& response) {
    // Parsing without exceptions turns an empty or broken body into a discarded value, which is
    // stored as null.
    SeenRequest seen{request.method, request.path, request.get_header_value("api-key"),
                     Json::parse(request.body, nullptr, false)};
    if (seen.body.is_discarded()) seen.body = nullptr;
    {
      // Recorded before the key check, so requests() also shows refused requests. Handlers must
      // call admit before they lock `mu`, because the mutex is not recursive.
      std::lock_guard lock(state->mu);
      state->seen.push_back(seen);
    }
    if (!state->api_key.empty() && seen.api_key != state->api_key) {
      answer(response, 403, {{"status", {{"error", "Invalid api-key: " + seen.api_key}}}});
      return false;
    }
    return true;
  };
  auto missing = [](httplib::Response& response, const std::string& name) {
    answer(response, 404,
           {{"status", {{"error", "Not found: Collection `" + name + "` doesn't exist!"}}}});
  };

  state_->server.Get("/collections",
                     [state, admit](const httplib::Request& request, httplib::Response& response) {
                       if (!admit(request, response)) return;
                       std::lock_guard lock(state->mu);
                       Json list = Json::array();
                       for (const auto& name : state->order) list.push_back({{"name", name}});
                       answer(response, 200, ok({{"collections", list}}));
                     });
  // `[^/]+` stops at a slash, so /collections/docs/points goes to the points route instead.
  state_->server.Put(R"(/collections/([^/]+))", [state, admit](const httplib::Request& request,
                                                               httplib::Response& response) {
    if (!admit(request, response)) return;
    const std::string name = request.matches[1];
    std::lock_guard lock(state->mu);
    if (state->collections.count(name) != 0) {
      answer(response, 409,
             {{"status", {{"error", "Wrong input: Collection `" + name + "` already exists!"}}}});
      return;
    }
    // operator[] creates the empty collection. The body's settings are not read here, so no vector
    // size is enforced later.
    state->collections[name];
    state->order.push_back(name);
    answer(response, 200, ok(true));
  });
  state_->server.Delete(R"(/collections/([^/]+))", [state, admit](const httplib::Request& request,
                                                                  httplib::Response& response) {
    if (!admit(request, response)) return;
    const std::string name = request.matches[1];
    std::lock_guard lock(state->mu);
    // An unknown name still answers 200, with the result false instead of a 404.
    const bool existed = state->collections.erase(name) != 0;
    state->order.erase(std::remove(state->order.begin(), state->order.end(), name),
                       state->order.end());
    answer(response, 200, ok(existed));
  });
  state_->server.Put(
      R"(/collections/([^/]+)/points)",
      [state, admit, missing](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response)) return;
        const std::string name = request.matches[1];
        const Json body = Json::parse(request.body, nullptr, false);
        std::lock_guard lock(state->mu);
        auto found = state->collections.find(name);
        if (found == state->collections.end()) return missing(response, name);
        // A known id has its whole point replaced, vector and payload. Ids must be strings, since
        // get throws on a number.
        for (const auto& point : body.value("points", Json::array()))
          found->second[point["id"].get<std::string>()] = point;
        answer(response, 200, ok({{"operation_id", 0}, {"status", "completed"}}));
      });
  state_->server.Post(
      R"(/collections/([^/]+)/points/search)",
      [state, admit, missing](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response)) return;
        const std::string name = request.matches[1];
        const Json body = Json::parse(request.body, nullptr, false);
        std::lock_guard lock(state->mu);
        auto found = state->collections.find(name);
        if (found == state->collections.end()) return missing(response, name);
        // The pointers into the map stay valid because `mu` is held until the answer is written.
        std::vector<std::pair<double, const Json*>> scored;
        for (const auto& [id, point] : found->second)
          scored.emplace_back(cosine(point["vector"], body["vector"]), &point);
        // The map yields points by id, and the stable sort keeps that order for ties: a 0.2, b 0.9
        // and c 0.9 with limit 2 give b, then c.
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        Json result = Json::array();
        // Only "vector" and "limit" are read from the body, so a filter has no effect. A limit of
        // 0 or below gives an empty result.
        const auto limit = body.value("limit", 10);
        for (const auto& [score, point] : scored) {
          if (static_cast<int>(result.size()) >= limit) break;
          result.push_back({{"id", (*point)["id"]},
                            {"version", 0},
                            {"score", score},
                            {"payload", (*point)["payload"]}});
        }
        answer(response, 200, ok(result));
      });
  state_->server.Post(
      R"(/collections/([^/]+)/points/delete)",
      [state, admit, missing](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response)) return;
        const std::string name = request.matches[1];
        const Json body = Json::parse(request.body, nullptr, false);
        std::lock_guard lock(state->mu);
        auto found = state->collections.find(name);
        if (found == state->collections.end()) return missing(response, name);
        // Unknown ids are passed over and don't change the answer.
        for (const auto& id : body.value("points", Json::array()))
          found->second.erase(id.get<std::string>());
        answer(response, 200, ok({{"operation_id", 1}, {"status", "completed"}}));
      });
  state_->server.Post(
      R"(/collections/([^/]+)/points/count)",
      [state, admit, missing](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response)) return;
        const std::string name = request.matches[1];
        std::lock_guard lock(state->mu);
        auto found = state->collections.find(name);
        if (found == state->collections.end()) return missing(response, name);
        answer(response, 200, ok({{"count", found->second.size()}}));
      });

  // The system picks a free port, so several servers can run side by side. Binding before the
  // thread starts makes the port known here. The wait below lets an early stop() find a running
  // server, so that its join() can return.
  port_ = state_->server.bind_to_any_port("127.0.0.1");
  state_->thread = std::thread([state] { state->server.listen_after_bind(); });
  while (!state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeQdrantServer::~FakeQdrantServer() { stop(); }

// Can run twice, as the destructor calls it even after an explicit stop(); the thread is then no
// longer joinable. The join is needed because destroying a joinable std::thread ends the program.
void FakeQdrantServer::stop() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<SeenRequest> FakeQdrantServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

// Points come back sorted by id as text, so "10" precedes "2". An unknown collection gives an
// empty list, just like one without points.
std::vector<Json> FakeQdrantServer::points(const std::string& collection) const {
  std::lock_guard lock(state_->mu);
  std::vector<Json> list;
  auto found = state_->collections.find(collection);
  if (found == state_->collections.end()) return list;
  for (const auto& [id, point] : found->second) list.push_back(point);
  return list;
}

std::vector<std::string> FakeQdrantServer::collections() const {
  std::lock_guard lock(state_->mu);
  return state_->order;
}

}  // namespace vellumor::fake_qdrant
