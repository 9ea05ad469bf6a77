#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A Qdrant server stand-in on loopback for tests: the REST routes the vector
// store uses (collections list / create / delete, points upsert / search /
// delete / count), kept in memory, cosine scores. With a key set, requests
// without the matching "api-key" header are refused with 403, and the refusal
// echoes the key it got (so a test can check that a client's error text does
// not carry it).
namespace vellumor::fake_qdrant {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string api_key;  // the "api-key" header, "" when absent
  nlohmann::json body;  // null when the body is not JSON
};

// Thread safe.
class FakeQdrantServer {
 public:
  // Listens on 127.0.0.1 at a free port until destroyed or stopped.
  explicit FakeQdrantServer(std::string api_key = "");
  FakeQdrantServer(const FakeQdrantServer&) = delete;
  FakeQdrantServer& operator=(const FakeQdrantServer&) = delete;
  ~FakeQdrantServer();

  int port() const { return port_; }
  // Stops listening (the port then refuses connections).
  void stop();

  std::vector<SeenRequest> requests() const;
  // The stored points of a collection: {"id", "vector", "payload"} each.
  std::vector<nlohmann::json> points(const std::string& collection) const;
  std::vector<std::string> collections() const;

 private:
  struct State;

  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace vellumor::fake_qdrant
