/*
 * Keeps vector points in a Qdrant server through its REST API, with each operation going out as a
 * blocking JSON request through `call`. Qdrant takes only integers or UUIDs as point ids, so a
 * point is stored under a UUID hashed from its id while the id itself travels in the payload as
 * `_vector_id`. Searching reads that entry back, so callers get the ids they stored. Inserting
 * does not create the collection; `create_collection` has to come first.
 */
#include "infrastructure/vectors/qdrant_vector_store.h"

#include <stdexcept>

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "infrastructure/llm/http/http_client.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::vectors {

namespace {

constexpr double kRequestTimeoutSeconds = 30.0;

// The key is masked wherever it could have been echoed.
std::string without_secret(std::string text, const std::optional<std::string>& secret) {
  // An empty secret would match at every position, and the loop below would insert stars without
  // end.
  if (!secret || secret->empty()) return text;
  for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
    text.replace(at, secret->size(), "***");
  }
  return text;
}

// A payload that is not a JSON object is replaced by an empty one, so there is always a place for
// `_vector_id`. An entry of that name already in the payload is kept, and `search` then reports it
// as the hit's id.
nlohmann::json point_json(const domain::VectorPoint& point) {
  nlohmann::json payload =
      point.payload.is_object() ? nlohmann::json(point.payload) : nlohmann::json::object();
  if (!payload.contains("_vector_id")) payload["_vector_id"] = point.id;
  return {{"id", QdrantVectorStore::point_id(point.id)},
          {"vector", point.vector},
          {"payload", std::move(payload)}};
}

}  // namespace

QdrantVectorStore::QdrantVectorStore(std::string host, int port, std::optional<std::string> api_key)
    : base_url_("http://" + host + ":" + std::to_string(port)),
      api_key_(std::move(api_key)),
      client_(std::make_unique<llm::HttpClient>(llm::HttpClientOptions{
          .connect_timeout_seconds = 10.0, .read_timeout_seconds = kRequestTimeoutSeconds})) {
  // Checked after the members are built, so a bad port such as 0 or 70000 throws before any
  // request is made.
  if (port <= 0 || port > 65535)
    throw std::invalid_argument("Qdrant port out of range: " + std::to_string(port));
}

QdrantVectorStore::~QdrantVectorStore() = default;

// The hash is deterministic: storing the same id again overwrites its point, and `delete_` finds
// the point without a lookup.
std::string QdrantVectorStore::point_id(std::string_view id) {
  return ids::uuid5(ids::kNamespaceUrl, id);
}

// A null `body` sends a request without one. `what` names the operation in the error, as in
// "Qdrant search failed: HTTP 404: ...".
nlohmann::json QdrantVectorStore::call(const char* what, const std::string& method,
                                       const std::string& path, const nlohmann::json* body) {
  llm::HttpRequest request;
  request.method = method;
  request.url = base_url_ + path;
  request.timeout_seconds = kRequestTimeoutSeconds;
  if (body != nullptr) {
    request.body = body->dump();
    llm::set_header(request.headers, "Content-Type", "application/json");
  }
  if (api_key_) llm::set_header(request.headers, "api-key", *api_key_);
  try {
    auto response = client_->send(request);
    if (response.status < 200 || response.status >= 300) {
      throw std::runtime_error("HTTP " + std::to_string(response.status) + ": " +
                               text::head(response.body, 300));
    }
    // With exceptions off, bad JSON comes back as a discarded value, so the error can quote the
    // answer. An empty body counts as bad JSON too, even with status 200.
    auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
      throw std::runtime_error("answer is not JSON: " + text::head(response.body, 200));
    return parsed;
  } catch (const std::exception& error) {
    // The errors thrown inside the try block also land here, so they get the same prefix and
    // masking as those of the client.
    throw std::runtime_error(
        without_secret(std::string("Qdrant ") + what + " failed: " + error.what(), api_key_));
  }
}

std::vector<std::string> QdrantVectorStore::list_collections() {
  const nlohmann::json answer = call("list collections", "GET", "/collections", nullptr);
  std::vector<std::string> names;
  for (const auto& item : answer["result"].value("collections", nlohmann::json::array())) {
    if (item.is_object() && item.contains("name") && item["name"].is_string())
      names.push_back(item["name"]);
  }
  return names;
}

void QdrantVectorStore::create_collection(std::string_view collection, int dimension) {
  require_valid_collection_name(collection);
  const auto names = list_collections();
  // An existing collection is left as it is; its dimension is not compared with the one asked for.
  if (std::find(names.begin(), names.end(), collection) != names.end()) return;
  const nlohmann::json body = {{"vectors", {{"size", dimension}, {"distance", "Cosine"}}}};
  call("create collection", "PUT", "/collections/" + std::string(collection), &body);
}

void QdrantVectorStore::insert(std::string_view collection, std::string_view id,
                               const domain::EmbeddingVector& vector,
                               const nlohmann::ordered_json& payload) {
  insert_batch(collection, {domain::VectorPoint{std::string(id), vector, payload}});
}

void QdrantVectorStore::insert_batch(std::string_view collection,
                                     const std::vector<domain::VectorPoint>& points) {
  require_valid_collection_name(collection);
  if (points.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& point : points) list.push_back(point_json(point));
  const nlohmann::json body = {{"points", std::move(list)}};
  // With `wait=true` Qdrant answers once the points are applied, so a following search or count
  // sees them.
  call("upsert", "PUT", "/collections/" + std::string(collection) + "/points?wait=true", &body);
}

std::vector<domain::VectorSearchHit> QdrantVectorStore::search(
    std::string_view collection, const domain::EmbeddingVector& query_vector, int limit) {
  require_valid_collection_name(collection);
  // Without `with_payload` the answer would lack `_vector_id`, and hits would carry the hashed
  // UUID instead of the caller's id.
  const nlohmann::json body = {{"vector", query_vector}, {"limit", limit}, {"with_payload", true}};
  const nlohmann::json answer =
      call("search", "POST", "/collections/" + std::string(collection) + "/points/search", &body);
  std::vector<domain::VectorSearchHit> hits;
  for (const auto& item : answer.value("result", nlohmann::json::array())) {
    domain::VectorSearchHit hit;
    const nlohmann::json payload = item.value("payload", nlohmann::json::object());
    hit.payload = nlohmann::ordered_json(payload);
    if (payload.contains("_vector_id") && !payload["_vector_id"].is_null()) {
      const auto& own = payload["_vector_id"];
      // An id that is not a string is given as its JSON text: 7 becomes "7".
      hit.id = own.is_string() ? own.get<std::string>() : own.dump();
    } else if (item.contains("id")) {
      hit.id = item["id"].is_string() ? item["id"].get<std::string>() : item["id"].dump();
    }
    // Under the cosine distance set in `create_collection` a higher score is nearer, the reverse
    // of the distances in `FlatL2Index`.
    hit.score = item.value("score", 0.0);
    hits.push_back(std::move(hit));
  }
  return hits;
}

void QdrantVectorStore::delete_(std::string_view collection, std::string_view id) {
  require_valid_collection_name(collection);
  const nlohmann::json body = {{"points", nlohmann::json::array({point_id(id)})}};
  call("delete point", "POST",
       "/collections/" + std::string(collection) + "/points/delete?wait=true", &body);
}

void QdrantVectorStore::delete_collection(std::string_view collection) {
  require_valid_collection_name(collection);
  call("delete collection", "DELETE", "/collections/" + std::string(collection), nullptr);
}

std::optional<std::size_t> QdrantVectorStore::count(std::string_view collection) {
  require_valid_collection_name(collection);
  const auto names = list_collections();
  // A missing collection gives nullopt, which keeps it apart from an empty one, counted as 0.
  if (std::find(names.begin(), names.end(), collection) == names.end()) return std::nullopt;
  // Asks for a true count; Qdrant may otherwise give an estimate.
  const nlohmann::json body = {{"exact", true}};
  const nlohmann::json answer =
      call("count", "POST", "/collections/" + std::string(collection) + "/points/count", &body);
  return answer["result"].value("count", std::size_t{0});
}

}  // namespace vellumor::vectors
