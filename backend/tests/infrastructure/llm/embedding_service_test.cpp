/*
 * Checks two ways of turning text into vectors. The OpenAI-compatible service runs against the
 * fake server with its environment variables cleared first, so key, model and address come only
 * from what a test sets. Those tests cover configuration, the request body, refusal of blank input
 * and the matching of vectors to texts. The local service needs no server; its tests hold it to
 * repeatable unit vectors whose values must not change.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_model_server/limits.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/llm/embeddings/openai_embedding_service.h"
#include "provider_test_support.h"
#include "support/scoped_env.h"

namespace vellumor::llm {
namespace {

// The sum that the last test expects for one fixed text. A mismatch means the local vectors have
// changed, and vectors already stored can no longer be compared with new ones.
constexpr double kLocalEmbeddingChecksum = 241.12341238461269;

using namespace test;
using nlohmann::json;

class EmbeddingEnvTest : public ::testing::Test {
 protected:
  // Runs before each test body, so variables set on the developer's machine cannot supply a key or
  // model that a test expects to be missing.
  EmbeddingEnvTest() {
    for (const char* name :
         {"EMBEDDING_API_KEY", "OPENAI_API_KEY", "EMBEDDING_BASE_URL", "EMBEDDING_MODEL"}) {
      env.set(name, std::nullopt);
    }
  }
  static std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    // A call that wrongly succeeds yields this text, so the comparison fails with a readable
    // message instead of an empty one.
    return "(no error)";
  }
  ScopedEnv env;
  FakeModelServer server;
};

TEST_F(EmbeddingEnvTest, ConstructionNeedsAKeyFirstThenAModel) {
  // Key and model are both missing here, and the key is the one reported.
  EXPECT_EQ(
      error_of([] { OpenAIEmbeddingService service(std::nullopt, std::nullopt, std::nullopt); }),
      kEmbeddingKeyMissing);
  env.set("OPENAI_API_KEY", "sk-fallback");
  // A blank model counts as missing. The key now comes from OPENAI_API_KEY, since
  // EMBEDDING_API_KEY is unset.
  EXPECT_EQ(error_of([] { OpenAIEmbeddingService service(std::nullopt, std::nullopt, " "); }),
            kEmbeddingModelMissing);
  env.set("EMBEDDING_MODEL", "env-model");
  OpenAIEmbeddingService from_env(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(from_env.model(), "env-model");
  EXPECT_EQ(from_env.base_url(), "https://api.openai.com/v1");
}

TEST_F(EmbeddingEnvTest, EmbedsOneTextOrABatchAndLearnsTheDimension) {
  // The replies are used up in order, the first by embed and the second by embed_batch, so the
  // calls below must keep that order.
  server.on("POST", "/v1/embeddings",
            {Reply::json(wire::embeddings({{0.1, 0.2, 0.3}})),
             Reply::json(wire::embeddings({{1, 0}, {0, 1}}))});
  auto service = OpenAIEmbeddingService::from_config(
      json{{"api_key", "sk-e"}, {"base_url", server.base_url() + "/v1"}, {"model", "emb"}});
  // The dimension is not known up front: it reads 0 until the first answer arrives, then takes
  // that vector's length, 3.
  EXPECT_EQ(service->get_dimension(), 0);
  EXPECT_EQ(service->embed("文本"), (domain::EmbeddingVector{0.1, 0.2, 0.3}));
  EXPECT_EQ(service->get_dimension(), 3);
  EXPECT_EQ(service->embed_batch({"a", "b"}).size(), 2u);
  auto sent = server.requests("/v1/embeddings");
  // A single text goes out as a plain string, while a batch goes out as an array.
  EXPECT_EQ(sent[0].json(), json({{"model", "emb"}, {"input", "文本"}}));
  EXPECT_EQ(sent[1].json()["input"], json({"a", "b"}));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-e");
}

TEST_F(EmbeddingEnvTest, EmptyInputIsRefusedWithoutARequest) {
  // Any request that slipped through would come back as HTTP 500, giving a different message from
  // the refusals expected below.
  server.on("POST", "/v1/embeddings", {Reply::text(500, "down")});
  OpenAIEmbeddingService service("sk-e", server.base_url() + "/v1", "emb");
  struct Row {
    std::function<void()> call;
    std::string message;
  };
  const Row rows[] = {
      {[&] { service.embed("  "); }, "要向量化的文字为空，请先填写内容后重试"},
      {[&] { service.embed_batch({}); }, "要向量化的文字为空，请先填写内容后重试"},
      {[&] {
         service.embed_batch({"a", " "});
       },
       "All texts must be non-empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(error_of(row.call), row.message);
  }
  EXPECT_TRUE(server.requests().empty());
  // Shows that the server was reachable all along, so the empty request list above is due to the
  // refusal and not to a wrong address.
  EXPECT_EQ(error_of([&] { service.embed("x"); }), "Failed to generate embedding: HTTP 500: down");
  EXPECT_EQ(error_of([&] { service.embed_batch({"x"}); }),
            "Failed to generate embeddings: HTTP 500: down");
}

// Fault: vectors were filed by their place in the answer, not by `index`
// (a reordered answer ranked the wrong fact first), and an answer one
// vector short was taken as a success.
TEST_F(EmbeddingEnvTest, EachVectorGoesToTheTextItsIndexNamesAndAShortAnswerFails) {
  // Each vector has its 1 in a different place, so a vector filed under the wrong text cannot
  // compare equal.
  const std::vector<std::vector<double>> vectors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  server.on("POST", "/v1/embeddings",
            {Reply::json(fake_model::limits::embeddings_reordered(vectors)),
             Reply::json(fake_model::limits::embeddings_short(vectors))});
  OpenAIEmbeddingService service("sk-e", server.base_url() + "/v1", "emb");
  const auto got = service.embed_batch({"甲", "乙", "丙"});
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(got[index], (domain::EmbeddingVector(vectors[index].begin(), vectors[index].end())))
        << index;
  }
  EXPECT_EQ(error_of([&] {
              service.embed_batch({"甲", "乙", "丙"});
            }),
            "Failed to generate embeddings: answer holds 2 embeddings for 3 texts");
}

// Loops over the length of the first vector, so the second must be at least as long.
double cosine(const domain::EmbeddingVector& a, const domain::EmbeddingVector& b) {
  double dot = 0;
  for (std::size_t index = 0; index < a.size(); ++index) dot += a[index] * b[index];
  return dot;  // both are unit vectors
}

TEST(LocalEmbeddingServiceTest, DeterministicUnitVectorsThatFollowWording) {
  LocalEmbeddingService service;
  auto first = service.embed("林晚在雨夜推开了旧书店的门");
  EXPECT_EQ(first.size(), static_cast<std::size_t>(LocalEmbeddingService::kDimension));
  EXPECT_EQ(first, service.embed("林晚在雨夜推开了旧书店的门"));
  EXPECT_NEAR(cosine(first, first), 1.0, 1e-9);
  const double related = cosine(first, service.embed("雨夜里，林晚推开旧书店的门"));
  const double unrelated =
      cosine(first, service.embed("The quarterly budget meeting was postponed"));
  // The margin keeps the check from passing on a chance difference between two nearly equal
  // scores.
  EXPECT_GT(related, unrelated + 0.3);
  EXPECT_EQ(service.embed("Hello   World"), service.embed("hello world"));
  // Blank text gives a zero vector here instead of the error the remote service raises. It is the
  // exception to the unit length, and its cosine with anything is 0.
  EXPECT_EQ(service.embed(" "), domain::EmbeddingVector(LocalEmbeddingService::kDimension, 0.0));
  EXPECT_EQ(service.embed_batch({"a", "b"})[1], service.embed("b"));
}

// The hashing must not drift between builds: stored vectors of an existing
// index are compared with vectors made by a later program.
TEST(LocalEmbeddingServiceTest, VectorsAreStableAcrossBuilds) {
  LocalEmbeddingService service;
  auto vector = service.embed("章节");
  double checksum = 0;
  // Weighting by position exposes reordered components that a plain sum would miss: (1, 0) gives 1
  // but (0, 1) gives 2.
  for (std::size_t index = 0; index < vector.size(); ++index)
    checksum += vector[index] * static_cast<double>(index + 1);
  EXPECT_NEAR(checksum, kLocalEmbeddingChecksum, 1e-9);
}

}  // namespace
}  // namespace vellumor::llm
