#include "application/llm_control/embedding_config_service.h"

#include <gtest/gtest.h>

#include "application/llm_control/embedding_service_provider.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/llm/embeddings/openai_embedding_service.h"
#include "llm_control_fixture.h"

namespace vellumor::application {
namespace {

class EmbeddingConfigServiceTest : public test::LlmControlTest {
 protected:
  EmbeddingConfigService embedding_{db(), box_};
};

TEST_F(EmbeddingConfigServiceTest, FirstReadMakesTheRowFromTheEnvironment) {
  ScopedEnv env;
  env.set("EMBEDDING_MODEL", "text-embed");
  env.set("LOCAL_EMBEDDING_MODEL_PATH", "/models/local");
  auto config = embedding_.get_config();
  EXPECT_EQ(config.mode, "openai");
  EXPECT_EQ(config.model, "text-embed");
  EXPECT_EQ(config.model_path, "/models/local");
  EXPECT_TRUE(config.use_gpu);
  EXPECT_FALSE(config.created_at.empty());
  EXPECT_EQ(config.created_at, config.updated_at);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM embedding_config")[0]["n"], 1);
}

TEST_F(EmbeddingConfigServiceTest, UpdatesOnlyGivenFieldsAndSealsTheKey) {
  auto before = embedding_.get_config();
  EXPECT_EQ(embedding_.update_config({}).updated_at, before.updated_at);  // nothing given: nothing written

  auto after = embedding_.update_config({.mode = "local", .api_key = "sk-embed-secret", .use_gpu = false});
  EXPECT_EQ(after.mode, "local");
  EXPECT_EQ(after.api_key, "sk-embed-secret");
  EXPECT_FALSE(after.use_gpu);
  EXPECT_EQ(after.model, before.model);
  auto row = rows("SELECT api_key, use_gpu FROM embedding_config")[0];
  EXPECT_EQ(row["use_gpu"], 0);
  EXPECT_TRUE(llm::SecretBox::is_sealed(row["api_key"].get<std::string>()));

  auto dict = embedding_.to_api_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "api_key", "base_url", "model", "use_gpu", "model_path",
                                            "created_at", "updated_at"}));
}

TEST_F(EmbeddingConfigServiceTest, ServiceFollowsTheSettingsRow) {
  ScopedEnv env;
  for (const char* name : {"EMBEDDING_API_KEY", "OPENAI_API_KEY", "EMBEDDING_MODEL"}) env.set(name, std::nullopt);
  env.set("VECTOR_STORE_ENABLED", std::nullopt);
  EXPECT_EQ(make_embedding_service(embedding_), nullptr);  // "openai" without a key

  embedding_.update_config({.model = "emb", .api_key = "sk-e"});
  auto remote = make_embedding_service(embedding_);
  ASSERT_NE(dynamic_cast<llm::OpenAIEmbeddingService*>(remote.get()), nullptr);
  EXPECT_EQ(dynamic_cast<llm::OpenAIEmbeddingService*>(remote.get())->model(), "emb");

  embedding_.update_config({.mode = "local"});
  EXPECT_NE(dynamic_cast<llm::LocalEmbeddingService*>(make_embedding_service(embedding_).get()), nullptr);

  env.set("VECTOR_STORE_ENABLED", "false");
  EXPECT_EQ(make_embedding_service(embedding_), nullptr);
}

}  // namespace
}  // namespace vellumor::application
