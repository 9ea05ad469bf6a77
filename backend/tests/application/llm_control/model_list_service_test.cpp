// Listing an endpoint's models, against the fake server: the address rules,
// the headers of each protocol and the 4xx/502 texts the routes pass on.

#include "application/llm_control/model_list_service.h"

#include <gtest/gtest.h>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "support/backend_process.h"

namespace vellumor::application {
namespace {

using fake_model::FakeModelServer;
using fake_model::Reply;
namespace wire = fake_model::wire;

TEST(ModelListServiceTest, ModelsBaseOfAnOpenAICompatibleEndpoint) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "https://api.openai.com/v1"},
      {"api.deepseek.com", "https://api.deepseek.com/v1"},
      {" https://ark.cn-beijing.volces.com/api/v3/ ", "https://ark.cn-beijing.volces.com/api/v3"},
      {"https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/paas/v4"},
      {"http://127.0.0.1:8080//gw/?x=1#top", "http://127.0.0.1:8080/gw"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1"},
  };
  for (const auto& [base_url, expected] : rows) {
    SCOPED_TRACE(base_url);
    EXPECT_EQ(openai_models_base(base_url), expected);
  }
  EXPECT_EQ(model_list_address("anthropic", ""), "https://api.anthropic.com/v1/models");
  EXPECT_EQ(model_list_address("gemini", "https://g.example/v1beta"),
            "https://g.example/v1beta/models");
}

TEST(ModelListServiceTest, EachProtocolSendsItsOwnKeyHeader) {
  FakeModelServer server;
  server.on("GET", "/v1/models", {Reply::json(wire::model_list({"claude-a"}, "anthropic"))});
  ModelListRequest request{
      .protocol = " Anthropic ", .base_url = server.base_url() + "/", .api_key = " sk-ant-1 "};
  auto items = fetch_model_list(request);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].owned_by, "anthropic");
  auto sent = server.requests("/v1/models").at(0);
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(sent.has_header("Authorization"));

  request.protocol = "openai";
  request.base_url = server.base_url();  // no path: "/v1"
  fetch_model_list(request);
  EXPECT_EQ(server.requests("/v1/models").at(1).header("Authorization"), "Bearer sk-ant-1");
}

TEST(ModelListServiceTest, FailuresCarryTheirStatusAndText) {
  FakeModelServer server;
  const std::string key = "sk-list-0123456789";
  server.on("GET", "/list/models", {Reply::json(nlohmann::json::array({1, 2})), [&] {
                                      // A gateway that quotes the key it refused.
                                      return Reply::text(403,
                                                         "forbidden for Bearer " + key + "\nbye");
                                    }()});
  struct Row {
    const char* name;
    ModelListRequest request;
    int status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no key",
       {.base_url = server.base_url(), .api_key = " "},
       400,
       "API key is required to fetch model list"},
      {"JSON that is no object",
       {.base_url = server.base_url() + "/list", .api_key = key},
       502,
       "拉取模型列表失败："},
      {"refused, key quoted",
       {.base_url = server.base_url() + "/list", .api_key = key},
       502,
       "上游模型列表 HTTP 403：forbidden for Bearer sk-l********6789 bye（请求 " +
           server.base_url() + "/list/models）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      fetch_model_list(row.request);
      ADD_FAILURE() << "no error";
    } catch (const ModelListError& error) {
      EXPECT_EQ(error.status(), row.status);
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(row.message, 0), 0u) << message;
      EXPECT_EQ(message.find(key), std::string::npos) << message;
    }
  }
}

TEST(ModelListServiceTest, ConnectionFailureNamesTheAddressAndTheProxyHint) {
  const std::string address = "http://127.0.0.1:" + std::to_string(BackendProcess::free_port());
  try {
    fetch_model_list({.base_url = address, .api_key = "k", .timeout_ms = 0});
    FAIL() << "no error";
  } catch (const ModelListError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("连接上游失败：", 0), 0u) << message;
    const std::string tail =
        "（请求 " + address +
        "/v1/models）。若日志里出现连向 127.0.0.1 某端口，多为系统 HTTP 代理注入导致 TLS 异常；"
        "当前接口已禁用继承环境代理，请更新后端后重试。仍失败请检查本机防火墙/DNS。";
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  }
}

}  // namespace
}  // namespace vellumor::application
