/*
 * Tests the service that stores the model profiles, from first seeding to a live connection check.
 * Configurations go in through save_config, which cleans them up, and come back through
 * get_config, which applies its own rules to the stored columns; several tests alter rows by SQL
 * in between to reach states a save would not leave. Key handling is followed through sealing,
 * reading and masked round trips. The connection test runs a real provider client against a fake
 * server.
 */
#include "application/llm_control/llm_control_service.h"

#include <gtest/gtest.h>

#include "application/llm_control/initial_config.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/profiles/presets.h"
#include "infrastructure/llm/provider_factory.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "llm_control_fixture.h"

namespace vellumor::application {
namespace {

using llm::LLMControlConfig;
using llm::LLMProfile;
using nlohmann::json;

class LLMControlServiceTest : public test::LlmControlTest {
 protected:
  // Keeps the order of the profiles, so one comparison checks both ids and positions.
  std::vector<std::string> ids(const LLMControlConfig& config) {
    std::vector<std::string> result;
    for (const auto& item : config.profiles) result.push_back(item.id);
    return result;
  }
};

TEST_F(LLMControlServiceTest, FirstReadSeedsTheDefaultsFromTheEnvironment) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string active;
    std::string active_name;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"nothing set", {}, "openai-compatible-default", "OpenAI 兼容 / 国产通用", ""},
      {"openai key",
       {{"OPENAI_API_KEY", "sk-o"}},
       "openai-compatible-default",
       "OpenAI / 兼容网关",
       "sk-o"},
      {"anthropic token wins over openai",
       {{"ANTHROPIC_AUTH_TOKEN", "tok"}, {"OPENAI_API_KEY", "sk-o"}},
       "claude-official-default",
       "Claude / Anthropic",
       "tok"},
      {"provider openai but only gemini",
       {{"LLM_PROVIDER", "openai"}, {"GEMINI_API_KEY", "g"}},
       "gemini-official-default",
       "Gemini / Google",
       "g"},
      {"ark", {{"ARK_API_KEY", "ark"}}, "openai-compatible-default", "豆包 / Ark", "ark"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Seeding happens only when no profile is stored, so without this each later row would read
    // back the profiles of the first.
    run("DELETE FROM llm_profiles");
    ScopedEnv env;
    for (const auto& [name, value] : row.env) env.set(name, value);
    auto config = service_.get_config();
    ASSERT_EQ(ids(config),
              (std::vector<std::string>{"openai-compatible-default", "claude-official-default",
                                        "gemini-official-default"}));
    // The active profile follows the keys that are present: with LLM_PROVIDER set to openai but
    // only a Gemini key given, the Gemini profile is active.
    EXPECT_EQ(config.active_profile_id, row.active);
    auto active = *service_.get_active_profile(config);
    EXPECT_EQ(active.name, row.active_name);
    EXPECT_EQ(active.api_key, row.key);
    EXPECT_EQ(service_.get_config().active_profile_id, row.active);  // stored, read back
  }
  // Outside the loop the last row's profiles are still stored, so this reads the ark seed and
  // checks the preset and address that came with it.
  auto ark = service_.get_active_profile();
  EXPECT_EQ(ark->preset_key, "doubao-ark");
  EXPECT_EQ(ark->base_url, kArkDefaultBaseUrl);
}

TEST_F(LLMControlServiceTest, SeedingNeverReplacesStoredProfiles) {
  service_.save_config(LLMControlConfig{.profiles = {profile("mine")}});
  // Removes only the meta rows. The remaining profile alone is enough to stop seeding.
  run("DELETE FROM llm_config_meta");
  EXPECT_EQ(ids(service_.get_config()), std::vector<std::string>{"mine"});
}

TEST_F(LLMControlServiceTest, SaveSanitisesIdsNamesAndActiveProfile) {
  auto first = profile("  ", "  ");
  auto second = profile("a", " ");
  auto third = profile("a", "三");
  third.api_key = "  sk-key  ";
  third.max_tokens = 4096;
  auto saved = service_.save_config(LLMControlConfig{
      .active_profile_id = "missing", .endpoint_mode = "odd", .profiles = {first, second, third}});
  // Replacements use the position counted from 1: the blank first id becomes profile-1, and the
  // second "a", in third place, becomes a-3. Blank names are numbered in the same way.
  EXPECT_EQ(ids(saved), (std::vector<std::string>{"profile-1", "a", "a-3"}));
  EXPECT_EQ(saved.profiles[0].name, "配置 1");
  EXPECT_EQ(saved.profiles[1].name, "配置 2");
  // An active id that no profile has falls back to the first profile, and an unknown endpoint mode
  // falls back to unified.
  EXPECT_EQ(saved.active_profile_id, "profile-1");
  EXPECT_EQ(saved.endpoint_mode, "unified");

  auto read = service_.get_config();
  EXPECT_EQ(ids(read), ids(saved));
  EXPECT_EQ(read.profiles[2].api_key, "sk-key");
  // The 4096 given above comes back as 16000, and the key has lost its outer spaces.
  EXPECT_EQ(read.profiles[2].max_tokens, 16000);

  // A suffixed id that a later profile already has still ends unique.
  auto clash = service_.save_config(
      LLMControlConfig{.profiles = {profile("b"), profile("b"), profile("b-2")}});
  // The second b becomes b-2, which the third profile already uses; that one, in third place, then
  // becomes b-2-3.
  EXPECT_EQ(ids(clash), (std::vector<std::string>{"b", "b-2", "b-2-3"}));

  // Saving an empty list does not leave the store empty: the three default profiles take its
  // place.
  auto empty = service_.save_config(LLMControlConfig{});
  EXPECT_EQ(empty.profiles.size(), 3u);
  EXPECT_EQ(empty.active_profile_id, "openai-compatible-default");
}

TEST_F(LLMControlServiceTest, StoredRowsAndMetaAreReadByTheColumnRules) {
  service_.save_config(LLMControlConfig{.profiles = {profile("p", "知识图谱模型")}});
  // Written by SQL so that the read rules are tested without the save rules: NULL text reads as
  // empty, NULL headers as no headers, and 4096 is raised on reading too.
  run("UPDATE llm_profiles SET max_tokens = 4096, base_url = NULL, extra_headers = NULL");
  run("DELETE FROM llm_config_meta");
  auto config = service_.get_config();
  EXPECT_EQ(config.profiles[0].max_tokens, 16000);
  EXPECT_EQ(config.profiles[0].base_url, "");
  EXPECT_TRUE(config.profiles[0].extra_headers.empty());
  EXPECT_EQ(config.endpoint_mode, "independent");  // inferred from the name

  // A stored mode that is not a known value is treated like a missing one, so the profile name
  // decides again.
  run("INSERT INTO llm_config_meta (key, value) VALUES ('endpoint_mode', 'sideways')");
  EXPECT_EQ(service_.get_config().endpoint_mode, "independent");

  // Unlike a low max_tokens, a temperature out of range is not corrected: the whole read throws.
  run("UPDATE llm_profiles SET temperature = 5");
  EXPECT_THROW(service_.get_config(), llm::ProfileValidationError);
}

TEST_F(LLMControlServiceTest, KeysAreSealedAtRestAndClearLegacyRowsStayReadable) {
  auto with_key = profile("p");
  with_key.api_key = "sk-secret-value-123";
  service_.save_config(LLMControlConfig{.profiles = {with_key}});
  // Reads the column itself, since get_config would return the key already opened.
  auto stored = rows("SELECT api_key FROM llm_profiles")[0]["api_key"].get<std::string>();
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos);
  EXPECT_TRUE(llm::SecretBox::is_sealed(stored));
  EXPECT_EQ(service_.get_config().profiles[0].api_key, "sk-secret-value-123");

  // A value without the seal is returned as it stands, so rows that hold a clear key keep working.
  run("UPDATE llm_profiles SET api_key = 'sk-written-in-clear'");
  EXPECT_EQ(service_.get_config().profiles[0].api_key, "sk-written-in-clear");

  // A key sealed under another install's key file reads as no key.
  llm::SecretBox other(dir_ / "other.key");
  // Another key file means another key, so this value is sealed but cannot be opened here. The
  // read gives an empty key and does not throw.
  run("UPDATE llm_profiles SET api_key = ?", json::array({other.seal("sk-elsewhere")}));
  EXPECT_EQ(service_.get_config().profiles[0].api_key, "");
}

TEST_F(LLMControlServiceTest, MaskedKeysSentBackKeepTheStoredKey) {
  auto with_key = profile("p");
  with_key.api_key = "sk-secret-value-123";
  service_.save_config(LLMControlConfig{.profiles = {with_key, profile("q")}});
  auto incoming = service_.get_config();
  // Stands for a client that got the masked key and sends it back unchanged. The mask of p's own
  // key is swapped for the stored one; q has no stored key, so its mask becomes empty.
  incoming.profiles[0].api_key = llm::mask_api_key("sk-secret-value-123");
  incoming.profiles[1].api_key =
      llm::mask_api_key("sk-unknown-key-000");  // a mask of no stored key is never stored
  auto restored = service_.restore_kept_keys(incoming);
  EXPECT_EQ(restored.profiles[0].api_key, "sk-secret-value-123");
  EXPECT_EQ(restored.profiles[1].api_key, "");

  // Stored keys that cannot be read are not taken for "no key": the save is
  // refused before it could wipe them.
  run("UPDATE llm_profiles SET temperature = 5 WHERE id = 'q'");
  EXPECT_THROW(service_.restore_kept_keys(incoming), llm::ProfileValidationError);
}

TEST(ProfileResolutionTest, PresetsFillGapsAndUrlsAreNormalised) {
  LLMProfile deepseek;
  deepseek.preset_key = "deepseek";
  // The profile has no address of its own, so the preset supplies it.
  EXPECT_EQ(llm::resolve_profile(deepseek).base_url, "https://api.deepseek.com/v1");
  LLMProfile custom;
  custom.base_url = "  https://gw.example/v1/chat/completions/ ";
  // Outer spaces, the closing slash and the /chat/completions path are all removed, leaving the
  // base that request paths are added to.
  EXPECT_EQ(llm::resolve_profile(custom).base_url, "https://gw.example/v1");

  struct Row {
    std::string protocol;
    std::string url;
    std::optional<std::string> normalised;
  };
  // The Anthropic path is matched whatever its case and is cut together with its version, while a
  // bare /v1 is kept. Gemini loses only /models. An address of spaces gives no value at all, not
  // an empty string.
  const Row rows[] = {
      {"anthropic", "https://a.example/V1/Messages", "https://a.example"},
      {"anthropic", "https://a.example/v1", "https://a.example/v1"},
      {"gemini", "https://g.example/v1beta/models/", "https://g.example/v1beta"},
      {"openai", "https://o.example/completions", "https://o.example"},
      {"openai", "   ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(llm::normalize_base_url(row.protocol, row.url), row.normalised);
  }
}

TEST_F(LLMControlServiceTest, RuntimeSummaryTellsMockFromProfile) {
  auto keyed = profile("p", "有钥匙");
  keyed.api_key = "sk-x";
  // The profile has a key but no model, which is not enough to call a provider. Adding the model
  // below turns the source from mock to profile.
  auto summary = service_.get_runtime_summary(LLMControlConfig{.profiles = {keyed}});
  EXPECT_EQ(summary.source, "mock");
  EXPECT_EQ(summary.reason, kIncompleteProfileReason);
  EXPECT_EQ(summary.model, std::nullopt);
  keyed.model = "m";
  EXPECT_EQ(service_.get_runtime_summary(LLMControlConfig{.profiles = {keyed}}).source, "profile");
  // A configuration without profiles is told apart from one with an incomplete profile by its
  // reason.
  EXPECT_EQ(service_.get_runtime_summary(LLMControlConfig{}).reason, kNoProfileReason);
}

TEST_F(LLMControlServiceTest, ConnectionTestReportsEveryOutcome) {
  fake_model::FakeModelServer server;
  // The replies are used in order: the first call that reaches the server succeeds and the second
  // is refused with 401.
  server.on("POST", "/v1/responses",
            {fake_model::Reply::json(fake_model::wire::responses_answer({"连接\n成功"})),
             fake_model::Reply::text(401, "invalid key")});
  llm::LLMProviderFactory factory(service_);
  // The service gets its client through this callback. Using the real factory means the test
  // covers the actual HTTP request as well.
  auto maker = [&](const LLMProfile& resolved) -> std::shared_ptr<domain::LLMService> {
    return factory.create_from_profile(resolved);
  };
  auto tested = profile("t", "测试");
  tested.base_url = server.base_url() + "/v1";
  // A key of one space counts as missing. The check fails before any client is called, hence the
  // latency of 0 and the empty request list.
  tested.api_key = " ";
  tested.model = "m";

  auto blank = service_.test_profile_model(tested, maker);
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.error, kTestNeedsKeyAndModel);
  EXPECT_EQ(blank.latency_ms, 0);
  EXPECT_TRUE(server.requests().empty());

  tested.api_key = "sk-t";
  auto ok = service_.test_profile_model(tested, maker);
  EXPECT_TRUE(ok.ok);
  // The line break in the model's answer becomes a space, so the preview fits on one line.
  EXPECT_EQ(ok.preview, "连接 成功");
  EXPECT_EQ(ok.provider_label, "测试");
  // Index 0 is the successful call, because the blank-key attempt sent nothing.
  auto body = server.requests("/v1/responses").at(0).json();
  EXPECT_EQ(body["instructions"], kTestSystemText);
  EXPECT_EQ(body["input"][0]["content"], kTestUserText);
  EXPECT_EQ(body["temperature"], 0.0);

  auto refused = service_.test_profile_model(tested, maker);
  EXPECT_FALSE(refused.ok);
  // The author's words with the status, not the provider's raw text.
  EXPECT_EQ(refused.error,
            "模型服务拒绝了 API 密钥（HTTP 401），请在「模型设置」中检查密钥是否正确、是否仍有效");
}

}  // namespace
}  // namespace vellumor::application
