/*
 * Runs the store against a fake server object that listens on a local port and keeps both its
 * points and the requests it received, so each call can be checked from either side. The first
 * test takes one collection from creation to deletion and only then reads the recorded requests.
 * The second covers a refused key, a stopped server and an unusable collection name.
 */
#include "infrastructure/vectors/qdrant_vector_store.h"

#include <gtest/gtest.h>

#include "common/ids/ids.h"
#include "fake_qdrant_server/fake_qdrant_server.h"

namespace vellumor::vectors {
namespace {

using nlohmann::ordered_json;

TEST(QdrantVectorStoreTest, SpeaksTheRestRoutesWithTheCallersIds) {
  fake_qdrant::FakeQdrantServer server("secret-key");
  QdrantVectorStore store("127.0.0.1", server.port(), "secret-key");
  store.create_collection("novel_n1_triples", 3);
  store.create_collection("novel_n1_triples", 7);  // exists: kept, no second create
  EXPECT_EQ(store.list_collections(), (std::vector<std::string>{"novel_n1_triples"}));
  store.insert_batch("novel_n1_triples", {{"t1", {1, 0, 0}, {{"subject", "林远"}}},
                                          {"t2", {0, 1, 0}, {{"subject", "青锋剑"}}}});

  // By cosine the query scores 1/sqrt(1.01), about 0.995, against t1 and about 0.0995 against t2,
  // which fixes both the order and the 0.99 bound.
  auto hits = store.search("novel_n1_triples", {1, 0.1, 0}, 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "t1");  // the caller's id, not the point's UUID
  EXPECT_GT(hits[0].score, 0.99);
  EXPECT_EQ(hits[0].payload["subject"], "林远");
  EXPECT_EQ(hits[0].payload["_vector_id"], "t1");
  EXPECT_EQ(store.count("novel_n1_triples"), 2u);
  EXPECT_EQ(store.count("other"), std::nullopt);

  const auto points = server.points("novel_n1_triples");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_TRUE(points[0]["id"] == ids::uuid5(ids::kNamespaceUrl, "t1") ||
              points[1]["id"] == ids::uuid5(ids::kNamespaceUrl, "t1"));

  store.delete_("novel_n1_triples", "t1");
  EXPECT_EQ(store.count("novel_n1_triples"), 1u);
  store.delete_collection("novel_n1_triples");
  EXPECT_TRUE(store.list_collections().empty());

  // The recorded size of 3 and the single PUT together show that the second create, with size 7,
  // never reached the server as a create.
  int creates = 0;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.api_key, "secret-key") << request.method << " " << request.path;
    if (request.method == "PUT" && request.path == "/collections/novel_n1_triples") {
      ++creates;
      EXPECT_EQ(request.body, (nlohmann::json{{"vectors", {{"size", 3}, {"distance", "Cosine"}}}}));
    }
  }
  EXPECT_EQ(creates, 1);
}

TEST(QdrantVectorStoreTest, ErrorsNeverCarryTheKey) {
  fake_qdrant::FakeQdrantServer server("right-key");
  QdrantVectorStore store("127.0.0.1", server.port(), "wrong-key-1234");
  try {
    store.list_collections();
    FAIL() << "a refused request passed";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("Qdrant list collections failed: HTTP 403"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-key-1234"), std::string::npos) << text;
  }
  server.stop();
  EXPECT_THROW(store.search("c", {1}, 1), std::runtime_error);
  // The server is already stopped here, so a request would fail as the search above does; the
  // different exception type shows that the name itself is refused.
  EXPECT_THROW(store.create_collection("../x", 1), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::vectors
