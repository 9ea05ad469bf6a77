// How the autopilot words a failed step for the author and how long it waits
// before the next try.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/runtime/autopilot/stage_failure.h"
#include "infrastructure/llm/llm_errors.h"

namespace vellumor::engine::autopilot {
namespace {

// Error texts arrive in mixed shapes: with or without a Chinese step prefix, as raw transport
// messages, or already worded for the author. The rows fix which wording wins. An HTTP 429 body
// with insufficient_quota gets the quota text, not the plain 429 one, and a rate-limit text
// already in Chinese only loses the prefixes in front of it.
TEST(AutopilotStageFailureTest, AFailureIsToldInChineseWithTheProvidersStatus) {
  struct Row {
    const char* error;
    const char* told;
  };
  const Row rows[] = {
      {"整章正文生成失败: HTTP 503: {\"error\":\"busy\"}",
       "模型服务无法连接（HTTP 503：服务暂不可用）"},
      {"HTTP 502: bad gateway", "模型服务无法连接（HTTP 502：网关错误）"},
      {"HTTP 429: slow down", "模型服务返回错误（HTTP 429：请求过于频繁）"},
      {"HTTP 401: invalid key", "模型服务拒绝了请求（HTTP 401：未授权）"},
      {"整章正文生成失败: Could not connect to server", "模型服务无法连接（连接失败）"},
      {"Connection refused", "模型服务无法连接（连接失败）"},
      {"Operation timed out after 120000 milliseconds", "模型服务响应超时"},
      {"整章正文生成失败: Failed to stream text: stream interrupted: peer closed",
       "模型服务连接中断，正文没有写完"},
      {"章前执行剧本生成失败: chapter_preplan_requires_seven_section_execution_plan",
       "模型返回的章前执行剧本不完整，缺少七段式结构"},
      {"章节正文生成失败：Composer 未产出有效正文", "模型没有返回可用的正文"},
      {"整章正文生成失败: "
       "模型的回答没写完就停止了（达到了输出长度上限），已收到的部分没有当作完整结果。请重试，或在"
       "「模型设置」中调大最大输出长度",
       llm::kAnswerCutAtLimitText},
      {"整章正文生成失败: 模型的回答在传输中途断开，已收到的部分没有当作完整结果。请检查网络后重试",
       llm::kAnswerStreamBrokenText},
      {"整章正文生成失败: "
       "模型服务暂时过载，回答在中途被服务中断，已收到的部分没有当作完整结果。请稍等片刻后重试",
       llm::kAnswerOverloadedText},
      {"Failed to generate text: transfer closed with 50 bytes remaining to read",
       "模型服务连接中断，回答没有收完"},
      {"Failed to generate text: response is not valid JSON: {\"id\":\"chatcmpl",
       "模型服务的回答不完整或无法识别，可能在传输中途断开了"},
      {"autopilot_macro_plan_requires_non_empty_parts",
       "模型的回答里没有任何部、卷、幕（缺少 parts）"},
      {"autopilot_act_plan_incomplete_or_truncated: expected 3 chapters, got 2",
       "模型返回的幕级章节规划不完整或被截断，章数或必填字段不足"},
      {"整章正文生成失败: Failed to stream text: 模型服务限流（HTTP "
       "429：请求过于频繁），服务要求等待 90 秒，超过了单次调用自动等待的上限（30 秒）。请稍后重试",
       "模型服务限流（HTTP 429：请求过于频繁），服务要求等待 90 "
       "秒，超过了单次调用自动等待的上限（30 秒）。请稍后重试"},
      {"整章正文生成失败: HTTP 429: {\"error\":{\"code\":\"insufficient_quota\"}}",
       "模型服务的额度已用完，等待不会恢复：请到服务商处充值或提高消费上限，或在「模型设置」中换用"
       "其他密钥或模型"},
      {"写前连续性检查未通过：人物已死亡", "写前连续性检查未通过：人物已死亡"},
      {"  ", "本轮处理失败，原因未知"},
      // A text no rule above knows, in the program's own English: told in Chinese, the text kept
      // after.
      {"Failed to generate text: unexpected token at line 3",
       "后台处理出错，本轮没有完成（Failed to generate text: unexpected token at line 3）"},
  };
  // The trace prints the input text, so a failing row can be told apart from its neighbours.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(describe_step_failure(row.error), row.told);
  }
}

// The wait is the base interval doubled once per failure in a row, so a base of 10 gives 20 after
// the first and 40 after the second.
TEST(AutopilotStageFailureTest, TheWaitGrowsWithEachFailureUpToFiveMinutes) {
  EXPECT_DOUBLE_EQ(retry_backoff_seconds(1, 10), 20);
  EXPECT_DOUBLE_EQ(retry_backoff_seconds(2, 10), 40);
  // A base below one second scales the same way: 0.2 * 4 = 0.8, with no lower bound applied.
  EXPECT_DOUBLE_EQ(retry_backoff_seconds(2, 0.2), 0.8);
  // Nine doublings of 10 would be 5120 seconds; the cap holds it at 300.
  EXPECT_DOUBLE_EQ(retry_backoff_seconds(9, 10), 300);
  // The vendor's wait comes first; a shorter one leaves the own wait standing.
  EXPECT_DOUBLE_EQ(retry_backoff_seconds(1, 0.2, 40.0), 40.0);
  EXPECT_DOUBLE_EQ(retry_backoff_seconds(2, 10, 5.0), 40);

  // The record stores the moment of the next try, not a duration, so the time left depends on the
  // clock passed in: 130 - 100 = 30.
  const nlohmann::ordered_json waiting{{"autopilot_retry_at", 130.0}};
  EXPECT_EQ(retry_wait_left(waiting, 100.0), 30.0);
  // A moment already past gives no value rather than -1, so callers need not handle negative
  // waits.
  EXPECT_EQ(retry_wait_left(waiting, 131.0), std::nullopt);
  // The fields that clear a wait must read the same as a record that never had one, which the next
  // line checks with an empty object.
  EXPECT_EQ(retry_wait_left(cleared_retry_fields(), 100.0), std::nullopt);
  EXPECT_EQ(retry_wait_left(nlohmann::ordered_json::object(), 100.0), std::nullopt);
}

}  // namespace
}  // namespace vellumor::engine::autopilot
