#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/limits.h"
#include "fake_model_server/wire.h"
#include "fake_qdrant_server/fake_qdrant_server.h"
#include "support/backend_process.h"
#include "support/embedding_settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The real program answering the knowledge search by meaning: saved facts
// reach the vector store in the background, and searches recall them.
class KnowledgeVectorSearchTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    ordered_json body;
  };

  Answer call(const std::string& method, const std::string& path,
              const ordered_json& body = nullptr) {
    httplib::Client client = backend->client();
    client.set_read_timeout(60, 0);
    auto result = method == "GET"   ? client.Get(path)
                  : method == "PUT" ? client.Put(path, body.dump(), "application/json")
                                    : client.Post(path, body.dump(), "application/json");
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {result->status,
            result->body.empty() ? ordered_json() : ordered_json::parse(result->body)};
  }

  // No embedding key anywhere: the keyless default a new author has.
  void launch(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("EMBEDDING_API_KEY", std::nullopt);
    env.emplace("OPENAI_API_KEY", std::nullopt);
    env.emplace("EMBEDDING_SERVICE", std::nullopt);
    backend = std::make_unique<BackendProcess>(dir.path());
    BackendProcess::Options options;
    options.env = std::move(env);
    ASSERT_TRUE(backend->start(options));
    ASSERT_TRUE(backend->wait_ready(60.0)) << backend->stderr_text();
  }

  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    launch(std::move(env));
    // The built-in local embedder: no model files, no network.
    ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/", embedding_settings("local")).status, 200);
    add_book();
  }

  void add_book() {
    ASSERT_EQ(
        call("POST", "/api/v1/novels/", {{"novel_id", "kv1"}, {"title", "书"}, {"author", "作者"}})
            .status,
        201);
    const ordered_json facts = ordered_json::array(
        {{{"id", "f1"}, {"subject", "林远"}, {"predicate", "持有"}, {"object", "青锋剑"}},
         {{"id", "f2"}, {"subject", "沈月"}, {"predicate", "来自"}, {"object", "南海渔村"}}});
    ASSERT_EQ(call("PUT", "/api/v1/novels/kv1/knowledge", {{"facts", facts}}).status, 200);
  }

  ordered_json search(const std::string& encoded_query) {
    auto answer = call("GET", "/api/v1/novels/kv1/knowledge/search?k=1&q=" + encoded_query);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body["hits"];
  }

  // The search's hits once the background index work has caught up with
  // the last change: asked again (a bounded number of times) until `done`.
  ordered_json search_until(const std::string& encoded_query,
                            const std::function<bool(const ordered_json&)>& done) {
    ordered_json hits;
    for (int attempt = 0; attempt < 200; ++attempt) {
      hits = search(encoded_query);
      if (done(hits)) return hits;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return hits;
  }

  static bool first_is(const ordered_json& hits, const std::string& id,
                       const std::string& match_type) {
    return !hits.empty() && hits[0]["id"] == id && hits[0]["meta"]["match_type"] == match_type;
  }

  TempDir dir;
  std::unique_ptr<BackendProcess> backend;
};

constexpr const char* kSwordQuery =
    "%E6%9E%97%E8%BF%9C%E6%8C%81%E6%9C%89%E9%9D%92%E9%94%8B%E5%89%91";  // 林远持有青锋剑

TEST_F(KnowledgeVectorSearchTest, EmbeddedStoreAnswersByMeaningWithoutAServer) {
  start();
  auto hits = search_until(
      kSwordQuery, [](const ordered_json& found) { return first_is(found, "f1", "semantic"); });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "f1");
  EXPECT_EQ(hits[0]["meta"]["match_type"], "semantic");
  EXPECT_GT(hits[0]["meta"]["score"].get<double>(), 0.2);
  const fs::path folder = backend->data_dir() / "vectors" / "novel_kv1_triples";
  EXPECT_TRUE(fs::exists(folder / "index.faiss"));

  // A fact deleted by replacing the knowledge is never answered again.
  const ordered_json only_f2 = ordered_json::array(
      {{{"id", "f2"}, {"subject", "沈月"}, {"predicate", "来自"}, {"object", "南海渔村"}}});
  ASSERT_EQ(call("PUT", "/api/v1/novels/kv1/knowledge", {{"facts", only_f2}}).status, 200);
  hits = search(kSwordQuery);
  for (const auto& hit : hits) EXPECT_NE(hit["id"], "f1");
}

TEST_F(KnowledgeVectorSearchTest, QdrantServerAnswersAndItsAbsenceFallsBackToText) {
  auto server = std::make_unique<vellumor::fake_qdrant::FakeQdrantServer>("qk");
  start({{"VECTOR_STORE_TYPE", "qdrant"},
         {"QDRANT_HOST", "127.0.0.1"},
         {"QDRANT_PORT", std::to_string(server->port())},
         {"QDRANT_API_KEY", "qk"}});
  auto hits = search_until(
      kSwordQuery, [](const ordered_json& found) { return first_is(found, "f1", "semantic"); });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "f1");
  EXPECT_EQ(hits[0]["meta"]["match_type"], "semantic");
  EXPECT_EQ(server->points("novel_kv1_triples").size(), 2u);
  EXPECT_FALSE(fs::exists(backend->data_dir() / "vectors" / "novel_kv1_triples"));

  server->stop();
  hits = search("%E6%9E%97%E8%BF%9C");  // 林远
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "f1");
  EXPECT_EQ(hits[0]["meta"]["match_type"], "text");
}

// A fresh data folder has embedding mode "openai" and no key: indexing and
// search were off, so a new author's facts were found by wording alone.
TEST_F(KnowledgeVectorSearchTest, KeylessDataFolderSearchesByMeaningAndNamesItsEmbedder) {
  launch();
  add_book();
  const auto settings = call("GET", "/api/v1/settings/embedding/");
  EXPECT_EQ(settings.body["mode"], "openai");
  EXPECT_EQ(settings.body["active_embedder"], "local_fallback");

  // The subject itself: the fact comes first.
  auto hits = search("%E6%9E%97%E8%BF%9C");  // 林远
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "f1");
  // Words the fact does not contain as a whole: only its meaning finds it.
  hits = search_until("%E8%B0%81%E6%8C%81%E6%9C%89%E9%9D%92%E9%94%8B%E5%89%91",  // 谁持有青锋剑
                      [](const ordered_json& found) { return first_is(found, "f1", "semantic"); });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["meta"]["match_type"], "semantic");

  // A configured key wins: the remote embedder is named (and used) instead.
  ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/",
                 embedding_settings("openai", "sk-test", "text-embedding-3-small"))
                .status,
            200);
  EXPECT_EQ(call("GET", "/api/v1/settings/embedding/").body["active_embedder"], "openai");
}

// A remote embedder that answers by the characters a text contains, in 64
// buckets: another kind and length of vector than the built-in embedder's.
vellumor::fake_model::Reply character_bucket_embeddings(
    const vellumor::fake_model::RecordedRequest& request) {
  std::vector<std::vector<double>> vectors;
  const auto input = request.json()["input"];
  for (const auto& item : input.is_array() ? input : nlohmann::json::array({input})) {
    const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
    std::vector<double> vector(64, 0.0);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t length = 1;
      while (at + length < text.size() &&
             (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
        ++length;
      vector[std::hash<std::string>{}(text.substr(at, length)) % 64] += 1.0;
      at += length;
    }
    double norm = 0.0;
    for (const double value : vector) norm += value * value;
    for (double& value : vector) value = norm > 0 ? value / std::sqrt(norm) : 0.0;
    vectors.push_back(std::move(vector));
  }
  return vellumor::fake_model::Reply::json(vellumor::fake_model::wire::embeddings(vectors));
}

// Switching the embedder kept the old model's vectors: a query embedded by the
// new one found nothing until a manual re-index. The save says the indexes are
// rebuilt in the background, and they are: the facts are found again.
TEST_F(KnowledgeVectorSearchTest, ANewEmbedderRebuildsTheIndexesInTheBackground) {
  start();
  search_until(kSwordQuery,
               [](const ordered_json& found) { return first_is(found, "f1", "semantic"); });
  vellumor::fake_model::FakeModelServer embedder;
  embedder.on("POST", "/v1/embeddings", character_bucket_embeddings);

  const auto same = call("PUT", "/api/v1/settings/embedding/", embedding_settings("local"));
  ASSERT_EQ(same.status, 200);
  EXPECT_FALSE(same.body.contains("reindex_message")) << same.body.dump();
  const auto switched = call(
      "PUT", "/api/v1/settings/embedding/",
      embedding_settings("openai", "sk-test", "character-buckets", embedder.base_url() + "/v1"));
  ASSERT_EQ(switched.status, 200) << switched.body.dump();
  EXPECT_EQ(switched.body["active_embedder"], "openai");
  EXPECT_NE(switched.body.value("reindex_message", "").find("嵌入模型已切换"), std::string::npos)
      << switched.body.dump();

  // The stored facts went to the new embedder without anyone asking for it.
  bool reembedded = false;
  for (int attempt = 0; attempt < 200 && !reembedded; ++attempt) {
    for (const auto& request : embedder.requests("/v1/embeddings")) {
      if (request.body.find("南海渔村") != std::string::npos) reembedded = true;
    }
    if (!reembedded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reembedded);
  const auto hits = search_until(
      kSwordQuery, [](const ordered_json& found) { return first_is(found, "f1", "semantic"); });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["meta"]["match_type"], "semantic");
}

// Fault: an embeddings refusal reached the client as the vendor's raw
// English JSON in a 500 ("索引三元组失败: Failed to generate embeddings: HTTP
// 429: {…}"). The embedding service failed, not the program: 503, in Chinese.
TEST_F(KnowledgeVectorSearchTest, AnEmbeddingsRefusalIsA503InChineseWithoutTheVendorsBody) {
  start();
  // Indexed first, so that the search has a collection to embed its query for.
  search_until(kSwordQuery,
               [](const ordered_json& found) { return first_is(found, "f1", "semantic"); });
  vellumor::fake_model::FakeModelServer embedder;
  embedder.on("POST", "/v1/embeddings",
              {vellumor::fake_model::limits::rate_limited(
                  vellumor::fake_model::limits::Format::kOpenAI,
                  vellumor::fake_model::limits::Wait::kRetryAfter, 120)});
  ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/",
                 embedding_settings("openai", "sk-test", "m", embedder.base_url() + "/v1"))
                .status,
            200);
  struct Route {
    std::string path;
    const char* head;
  };
  for (const Route& route :
       {Route{"/api/v1/knowledge-graph/novels/kv1/index", "索引三元组失败: "},
        Route{std::string("/api/v1/knowledge-graph/novels/kv1/search?query=") + kSwordQuery,
              "语义检索失败: "}}) {
    SCOPED_TRACE(route.path);
    const auto refused = call("POST", route.path);
    EXPECT_EQ(refused.status, 503) << refused.body.dump();
    const std::string detail = refused.body.value("detail", refused.body.dump());
    EXPECT_EQ(detail.rfind(std::string(route.head) +
                               "模型服务限流（HTTP 429：请求过于频繁），服务要求等待 120 秒",
                           0),
              0u)
        << detail;
    EXPECT_EQ(detail.find("{"), std::string::npos) << detail;
  }
}

// A novel id that cannot name a folder (a path, or 300 characters) answered
// 500 with the data folder's absolute path in the text.
TEST_F(KnowledgeVectorSearchTest, VectorRoutesRefuseIdsThatCannotNameAFolder) {
  start();
  const std::string data_dir = backend->data_dir().string();
  const std::string overlong(300, 'n');
  for (const std::string& id : {std::string("..%2F..%2Fetc"), overlong}) {
    SCOPED_TRACE(id.substr(0, 20));
    for (const std::string& path : {"/api/v1/knowledge-graph/novels/" + id + "/index",
                                    "/api/v1/knowledge-graph/novels/" + id + "/search?query=x"}) {
      httplib::Client client = backend->client();
      auto result = client.Post(path, "", "application/json");
      ASSERT_TRUE(result);
      EXPECT_GE(result->status, 400);
      EXPECT_LT(result->status, 500) << result->body;
      EXPECT_EQ(result->body.find(data_dir), std::string::npos) << result->body;
    }
    auto answer = call("GET", "/api/v1/novels/" + id + "/knowledge/search?q=x");
    EXPECT_LT(answer.status, 500) << answer.body.dump();
    EXPECT_EQ(answer.body.dump().find(data_dir), std::string::npos);
  }
}

// Fault: a book whose id holds Chinese characters or a blank was created, but
// every index and search call for it answered 500 "invalid novel_id". Such
// ids now get a collection of their own; a plain id keeps its folder name.
TEST_F(KnowledgeVectorSearchTest, BooksWithChineseOrBlankIdsAreIndexedAndSearched) {
  start();
  const struct {
    std::string id;
    std::string in_path;
  } books[] = {
      {"林舟传", "%E6%9E%97%E8%88%9F%E4%BC%A0"},
      {"my book", "my%20book"},
      {"plain-id", "plain-id"},
  };
  for (const auto& book : books) {
    SCOPED_TRACE(book.id);
    ASSERT_EQ(call("POST", "/api/v1/novels/",
                   {{"novel_id", book.id}, {"title", "书"}, {"author", "作者"}})
                  .status,
              201);
    const ordered_json facts = ordered_json::array({{{"id", "f-" + book.in_path},
                                                     {"subject", "林远"},
                                                     {"predicate", "持有"},
                                                     {"object", "青锋剑"}}});
    ASSERT_EQ(
        call("PUT", "/api/v1/novels/" + book.in_path + "/knowledge", {{"facts", facts}}).status,
        200);

    const auto indexed = call("POST", "/api/v1/knowledge-graph/novels/" + book.in_path + "/index");
    ASSERT_EQ(indexed.status, 200) << indexed.body.dump();
    EXPECT_EQ(indexed.body["data"]["indexed_count"], 1);
    const auto found = call(
        "POST", "/api/v1/knowledge-graph/novels/" + book.in_path + "/search?query=" + kSwordQuery);
    ASSERT_EQ(found.status, 200) << found.body.dump();
    const auto hits =
        call("GET", "/api/v1/novels/" + book.in_path + "/knowledge/search?k=1&q=" + kSwordQuery);
    ASSERT_EQ(hits.status, 200) << hits.body.dump();
    ASSERT_EQ(hits.body["hits"].size(), 1u);
    EXPECT_EQ(hits.body["hits"][0]["id"], "f-" + book.in_path);
  }
  // Collections made before keep their names: a plain id's folder is where
  // it always was.
  bool plain_folder = false;
  for (const auto& entry : fs::recursive_directory_iterator(backend->data_dir())) {
    if (entry.path().filename() == "novel_plain-id_triples") plain_folder = true;
  }
  EXPECT_TRUE(plain_folder);
}

}  // namespace
