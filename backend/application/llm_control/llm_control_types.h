#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/llm/profiles/llm_profile.h"

namespace vellumor::application {

// Whether model calls will reach a real endpoint or the mock.
struct LLMRuntimeSummary {
  std::string source = "mock";  // "profile" or "mock"
  std::optional<std::string> active_profile_id;
  std::optional<std::string> active_profile_name;
  std::optional<std::string> protocol;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  bool using_mock = false;
  std::optional<std::string> reason;

  nlohmann::ordered_json to_json() const;
};

// The outcome of a one-call connection test.
struct LLMTestResult {
  bool ok = false;
  std::string provider_label;  // the profile's name
  std::string model;
  std::int64_t latency_ms = 0;
  std::string preview;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const;
};

// What the model configuration panel shows.
struct LLMControlPanelData {
  llm::LLMControlConfig config;
  std::vector<llm::LLMPreset> presets;
  LLMRuntimeSummary runtime;

  // `config` as given: callers mask the keys before it leaves the backend.
  nlohmann::ordered_json to_json() const;
};

// Messages of the runtime summary and the connection test.
inline constexpr const char* kNoProfileReason = "未找到任何 LLM 配置";
inline constexpr const char* kIncompleteProfileReason =
    "当前激活配置缺少 API Key 或模型名，运行时将退回 MockProvider";
inline constexpr const char* kTestNeedsKeyAndModel = "请先填写 API Key 与模型名后再测试";
inline constexpr const char* kTestEmptyContent =
    "模型返回了空内容。请核对：API Key 是否有效、模型名与协议是否匹配、base_url "
    "是否正确；若使用代理或网关，也可能是超时截断或限流。";
inline constexpr const char* kTestUnknownError = "未知错误（异常无消息），请查看服务端日志。";
inline constexpr const char* kTestSystemText = "你是连通性测试助手。";
inline constexpr const char* kTestUserText = "请只回复\"连接成功\"。";

}  // namespace vellumor::application
