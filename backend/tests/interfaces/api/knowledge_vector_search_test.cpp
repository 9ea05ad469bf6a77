#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fake_qdrant_server/fake_qdrant_server.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The real program answering the knowledge search by meaning: the triples
// are indexed into the vector store on the first search, then recalled.
class KnowledgeVectorSearchTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    ordered_json body;
  };

  Answer call(const std::string& method, const std::string& path, const ordered_json& body = nullptr) {
    httplib::Client client = backend->client();
    client.set_read_timeout(60, 0);
    auto result = method == "GET"   ? client.Get(path)
                  : method == "PUT" ? client.Put(path, body.dump(), "application/json")
                                    : client.Post(path, body.dump(), "application/json");
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {result->status, result->body.empty() ? ordered_json() : ordered_json::parse(result->body)};
  }

  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    backend = std::make_unique<BackendProcess>(dir.path());
    BackendProcess::Options options;
    options.env = std::move(env);
    ASSERT_TRUE(backend->start(options));
    ASSERT_TRUE(backend->wait_ready(60.0)) << backend->stderr_text();
    // The built-in local embedder: no model files, no network.
    ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/", {{"mode", "local"}}).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/novels/", {{"novel_id", "kv1"}, {"title", "书"}, {"author", "作者"}}).status, 201);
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

  TempDir dir;
  std::unique_ptr<BackendProcess> backend;
};

constexpr const char* kSwordQuery = "%E6%9E%97%E8%BF%9C%E6%8C%81%E6%9C%89%E9%9D%92%E9%94%8B%E5%89%91";  // 林远持有青锋剑

TEST_F(KnowledgeVectorSearchTest, EmbeddedStoreAnswersByMeaningWithoutAServer) {
  start();
  auto hits = search(kSwordQuery);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "f1");
  EXPECT_EQ(hits[0]["meta"]["match_type"], "semantic");
  EXPECT_GT(hits[0]["meta"]["score"].get<double>(), 0.2);
  const fs::path folder = backend->data_dir() / "vectors" / "novel_kv1_triples";
  EXPECT_TRUE(fs::exists(folder / "index.faiss"));
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));

  // A fact deleted by replacing the knowledge is never answered again.
  const ordered_json only_f2 = ordered_json::array({{{"id", "f2"}, {"subject", "沈月"}, {"predicate", "来自"}, {"object", "南海渔村"}}});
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
  auto hits = search(kSwordQuery);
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

}  // namespace
