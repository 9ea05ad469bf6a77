/*
 * Checks how the embedding settings row is made, updated and turned into an embedding service. The
 * settings service creates the row on first read and seals the key when it is stored;
 * make_embedding_service then reads the row and the environment and returns a local service, a
 * remote one or none. The tests change one or both of these inputs and look at the class that
 * comes back, at the request a fake server received and at the captured log.
 */
#include "application/llm_control/embedding_config_service.h"

#include <gtest/gtest.h>

#include "application/llm_control/embedding_service_provider.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/llm/embeddings/openai_embedding_service.h"
#include "llm_control_fixture.h"
#include "support/logging/log_capture.h"

namespace vellumor::application {
namespace {

class EmbeddingConfigServiceTest : public test::LlmControlTest {
 protected:
  // Base members are built first, so the database and the secret box are ready when this
  // initialiser uses them.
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
  // Equal times show that the read itself inserted the row and nothing has updated it since.
  EXPECT_EQ(config.created_at, config.updated_at);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM embedding_config")[0]["n"], 1);
}

TEST_F(EmbeddingConfigServiceTest, UpdatesOnlyGivenFieldsAndSealsTheKey) {
  auto before = embedding_.get_config();
  EXPECT_EQ(embedding_.update_config({}).updated_at,
            before.updated_at);  // nothing given: nothing written

  // Fields left out of the initialiser stay unset and keep their stored value, so the model must
  // match the earlier read. A false that is given, as for use_gpu, is still written.
  auto after =
      embedding_.update_config({.mode = "local", .api_key = "sk-embed-secret", .use_gpu = false});
  EXPECT_EQ(after.mode, "local");
  EXPECT_EQ(after.api_key, "sk-embed-secret");
  EXPECT_FALSE(after.use_gpu);
  EXPECT_EQ(after.model, before.model);
  // Plain SQL goes round the service and shows the column itself: the key that update_config
  // returned in clear is sealed here.
  auto row = rows("SELECT api_key, use_gpu FROM embedding_config")[0];
  EXPECT_EQ(row["use_gpu"], 0);
  EXPECT_TRUE(llm::SecretBox::is_sealed(row["api_key"].get<std::string>()));

  auto dict = embedding_.to_api_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  // Comparing vectors makes the order of the keys part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "api_key", "base_url", "model", "use_gpu",
                                            "model_path", "created_at", "updated_at"}));
}

TEST_F(EmbeddingConfigServiceTest, ServiceFollowsTheSettingsRow) {
  ScopedEnv env;
  // Cleared before the first read of the settings, so neither a key nor a model from the machine
  // running the test can end up in the row or stand in for it.
  for (const char* name : {"EMBEDDING_API_KEY", "OPENAI_API_KEY", "EMBEDDING_MODEL"})
    env.set(name, std::nullopt);
  env.set("VECTOR_STORE_ENABLED", std::nullopt);
  // "openai" without a key gave no embedder at all, so a new author had no
  // semantic search: the built-in one stands in.
  EXPECT_NE(dynamic_cast<llm::LocalEmbeddingService*>(make_embedding_service(embedding_).get()),
            nullptr);
  EXPECT_EQ(active_embedder(embedding_), kEmbedderLocalFallback);

  // With a key and a model both stored, the remote service takes over from the fallback.
  embedding_.update_config({.model = "emb", .api_key = "sk-e"});
  auto remote = make_embedding_service(embedding_);
  // Must be fatal, as the next line dereferences the same cast.
  ASSERT_NE(dynamic_cast<llm::OpenAIEmbeddingService*>(remote.get()), nullptr);
  EXPECT_EQ(dynamic_cast<llm::OpenAIEmbeddingService*>(remote.get())->model(), "emb");

  // The key and model from the last update are still stored, so the mode alone brings the local
  // service back.
  embedding_.update_config({.mode = "local"});
  EXPECT_NE(dynamic_cast<llm::LocalEmbeddingService*>(make_embedding_service(embedding_).get()),
            nullptr);

  // The switch outranks the row: even local mode, which worked just above, now yields no service.
  env.set("VECTOR_STORE_ENABLED", "false");
  EXPECT_EQ(make_embedding_service(embedding_), nullptr);
}

// The stored key wins over the environment; without one, EMBEDDING_API_KEY
// and then OPENAI_API_KEY stand in. No key ever reaches the log.
TEST_F(EmbeddingConfigServiceTest, StoredKeyBeatsTheEnvironmentAndNoKeyIsLogged) {
  fake_model::FakeModelServer server;
  server.on("POST", "/v1/embeddings",
            {fake_model::Reply::json(fake_model::wire::embeddings({{0.5, 0.5}}))});
  struct Case {
    const char* stored;
    const char* embedding_env;
    const char* openai_env;
    const char* sent;
  };
  // The sent key is the first one present, reading from left to right: row 2 has an empty stored
  // key and sends the EMBEDDING_API_KEY value, row 3 has only OPENAI_API_KEY left. A null means
  // the variable is unset.
  const Case kCases[] = {
      {"sk-stored-1", "sk-embedding-env-1", "sk-openai-env-1", "sk-stored-1"},
      {"", "sk-embedding-env-2", "sk-openai-env-2", "sk-embedding-env-2"},
      {"", nullptr, "sk-openai-env-3", "sk-openai-env-3"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.sent);
    ScopedEnv env;
    env.set("VECTOR_STORE_ENABLED", std::nullopt)
        .set("EMBEDDING_API_KEY",
             row.embedding_env ? std::optional<std::string>(row.embedding_env) : std::nullopt)
        .set("OPENAI_API_KEY",
             row.openai_env ? std::optional<std::string>(row.openai_env) : std::nullopt);
    // An empty api_key is a given value, not a missing one. It clears the key stored by row 1;
    // otherwise rows 2 and 3 would still send that key.
    embedding_.update_config({.mode = "openai",
                              .model = "emb",
                              .api_key = row.stored,
                              .base_url = server.base_url() + "/v1"});
    // Starts before the service is made, so that the lines naming the source of the configuration
    // are captured.
    LogCapture log;
    auto service = make_embedding_service(embedding_);
    ASSERT_NE(service, nullptr);
    service->embed("文本");
    // The server is shared by all rows, so the latest request is the one this row sent.
    EXPECT_EQ(server.requests("/v1/embeddings").back().header("Authorization"),
              std::string("Bearer ") + row.sent);
    EXPECT_TRUE(log.contains("Embedding 配置来源: 数据库 | mode=openai, model=emb")) << log.dump();
    EXPECT_TRUE(log.contains("使用 OpenAI 嵌入服务 (DB配置): base_url=" + server.base_url() +
                             "/v1, model=emb"))
        << log.dump();
    for (const char* key : {row.stored, row.embedding_env, row.openai_env}) {
      // An empty string is found in any text, so testing it would always fail; a null cannot be
      // searched for at all.
      if (key != nullptr && *key != '\0') {
        EXPECT_FALSE(log.contains(key)) << log.dump();
      }
    }
  }
}

// A key is available from OPENAI_API_KEY here, so the missing model is the only gap. Unlike a
// missing key, it does not fall back to the local service: the result is null and a warning is
// logged.
TEST_F(EmbeddingConfigServiceTest, OpenAIModeWithoutModelIsOffWithItsWarning) {
  ScopedEnv env;
  env.set("VECTOR_STORE_ENABLED", std::nullopt)
      .set("EMBEDDING_MODEL", std::nullopt)
      .set("OPENAI_API_KEY", "sk-o");
  embedding_.update_config({.mode = "openai", .model = "", .api_key = ""});
  LogCapture log;
  EXPECT_EQ(make_embedding_service(embedding_), nullptr);
  EXPECT_TRUE(log.contains(
      "embedding mode=openai 但未配置模型 ID（model / EMBEDDING_MODEL），向量检索已禁用"))
      << log.dump();
}

}  // namespace
}  // namespace vellumor::application
