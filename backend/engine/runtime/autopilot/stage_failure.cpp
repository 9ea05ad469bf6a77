/*
 * Turns the error text of a failed autopilot step into what the book shows and does next.
 * count_stage_failure is where it comes together: it words the reason through
 * describe_step_failure, raises the book's failure count, feeds the circuit breaker, and then
 * either suspends the book or sets a retry time from retry_backoff_seconds. The result goes into
 * the shared record first and the novel is saved after it. retry_wait_left later reads that retry
 * time back from the record, and cleared_retry_fields gives the value that cancels it.
 */
#include "engine/runtime/autopilot/stage_failure.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/model_failure.h"
#include "common/text/chinese_share.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/time/backoff.h"
#include "common/time/timestamps.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/query/review_gate.h"
#include "infrastructure/runtime/resilience/circuit_breaker.h"

namespace vellumor::engine::autopilot {

namespace {

using Json = nlohmann::ordered_json;
using domain::AutopilotStatus;
using domain::NovelStage;

constexpr std::size_t kFailureHistoryLimit = 10;
constexpr std::size_t kFailureReasonMaxChars = 300;
constexpr double kLongestBackoffSeconds = 300;
constexpr std::size_t kUntoldDetailMaxChars = 160;
// What happened; the failure's count adds what to do (wait for the retry, or 重试 once suspended).
constexpr char kUnknownFailure[] = "本轮处理失败，原因未知";
constexpr char kUntoldFailure[] = "后台处理出错，本轮没有完成";

auto stage_failure_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// What the provider's status means, in the author's words.
const char* failure_status_name(long status) {
  switch (status) {
    case 400:
      return "请求无效";
    case 401:
      return "未授权";
    case 403:
      return "禁止访问";
    case 404:
      return "地址或模型不存在";
    case 408:
      return "请求超时";
    case 429:
      return "请求过于频繁";
    case 500:
      return "服务内部错误";
    case 502:
      return "网关错误";
    case 503:
      return "服务暂不可用";
    case 504:
      return "网关超时";
    case 529:
      return "服务过载";
    default:
      // Codes without a case of their own fall back by class: 520 reads as a server error, 422 as
      // a rejected request.
      return status >= 500 ? "服务端错误" : "请求被拒绝";
  }
}

// Finds a 4xx or 5xx code written as "HTTP 503", at the start or after a non-alphanumeric
// character, and followed by a colon, a space or the end. "HTTP 503: busy" gives 503; "HTTP 200",
// "HTTP 5031" and "HTTP/1.1 503" give nothing. The three matched digits always fit std::stol.
std::optional<long> failure_provider_status(const std::string& text) {
  static const std::regex kStatus(R"((?:^|[^0-9A-Za-z])HTTP ([45][0-9]{2})(?:[: ]|$))");
  std::smatch match;
  if (!std::regex_search(text, match, kStatus)) return std::nullopt;
  return std::stol(match[1].str());
}

// Failure texts of the writing pipeline that name a cause in the program's
// own terms, told in the author's.
struct KnownFailure {
  // Matched as a case-sensitive substring anywhere in the error text.
  std::string_view needle;
  const char* told;
};
// Scanned from the top and the first hit wins, so a needle that could occur together with another
// belongs above it if its wording should be preferred.
constexpr KnownFailure kKnownFailures[] = {
    {"chapter_preplan_requires_json_object", "模型返回的章前执行剧本不是可用的 JSON"},
    {"chapter_preplan_requires_seven_section_execution_plan",
     "模型返回的章前执行剧本不完整，缺少七段式结构"},
    {"autopilot_macro_plan_requires_json_object", "模型返回的宏观规划不是可用的 JSON"},
    {"autopilot_macro_plan_requires_non_empty_parts",
     "模型的回答里没有任何部、卷、幕（缺少 parts）"},
    {"autopilot_act_plan_requires_json_object",
     "模型返回的幕级章节规划不是可用的 JSON 对象（可能是一个列表）"},
    {"autopilot_act_plan_requires_non_empty_chapters",
     "模型的回答里没有章节列表（chapters），本幕章节规划未写入"},
    {"autopilot_act_plan_incomplete_or_truncated",
     "模型返回的幕级章节规划不完整或被截断，章数或必填字段不足"},
    {"autopilot_outline_partition_requires_json_object", "模型返回的本章分镜不是可用的 JSON"},
    {"autopilot_outline_partition_requires_non_empty_atoms", "模型的回答里没有本章分镜的节拍"},
    {"autopilot_audit_requires_json_object", "模型返回的章节审计报告不是可用的 JSON"},
    {"autopilot_aftermath_requires_json_object", "模型返回的章后记录不是可用的 JSON"},
    {"Composer 未产出有效正文", "模型没有返回可用的正文"},
    {"stream interrupted", "模型服务连接中断，正文没有写完"},
    // Prose still cut off after its continuations: the call's own words.
    {"达到了输出长度上限", llm::kAnswerCutAtLimitText},
    {"模型的回答在传输中途断开", llm::kAnswerStreamBrokenText},
    {"模型服务暂时过载，回答在中途", llm::kAnswerOverloadedText},
    {"transfer closed with", "模型服务连接中断，回答没有收完"},
    {"response is not valid JSON", "模型服务的回答不完整或无法识别，可能在传输中途断开了"},
    {"accepted prose content is empty", "模型没有返回可用的正文"},
};

const char* failure_stage_label(NovelStage stage) {
  switch (stage) {
    case NovelStage::kPlanning:
    case NovelStage::kMacroPlanning:
      return "宏观规划";
    case NovelStage::kActPlanning:
      return "幕级规划";
    case NovelStage::kWriting:
      return "正文撰写";
    case NovelStage::kAuditing:
      return "章节审计";
    default:
      return "自动驾驶";
  }
}

// A missing or non-string status counts as no failed session.
bool record_has_failed_session(const Json& record) {
  const auto status = record.find("active_invocation_status");
  return status != record.end() && status->is_string() &&
         runtime::is_failed_invocation_status(text::strip(status->get<std::string>()));
}

// Returns a copy of the record's history with the entry added last. Anything but an array is
// replaced by a fresh list. With ten entries already stored, the eleventh pushes out the oldest at
// the front; the loop also trims a list that was longer to begin with.
Json error_history_with(const Json& record, Json entry) {
  Json history = Json::array();
  if (const auto older = record.find("autopilot_error_history");
      older != record.end() && older->is_array()) {
    history = *older;
  }
  history.push_back(std::move(entry));
  while (history.size() > kFailureHistoryLimit) history.erase(history.begin());
  return history;
}

// The model refused the step's request, or its vendor's policy stopped or
// blocked it: the same prompt would be refused again, so the worker does not
// spend its retries on it.
bool refused_again(std::string_view error_text) {
  // kOtherStopOpening is left out here although describe_step_failure looks for it: such a stop
  // still gets the ordinary retries.
  for (const char* opening :
       {llm::kContentPolicyStopOpening, llm::kRefusedOpening, llm::kPromptBlockedOpening}) {
    if (error_text.find(opening) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Tries the most specific explanation first, and each step returns at once, so the order decides
// the wording. Rate limits and spent quotas precede the status check, since a text with HTTP 429
// would otherwise lose its own message to the generic status line.
std::string describe_step_failure(std::string_view error_text) {
  const std::string text = text::strip(std::string(error_text));
  // Already the author's words, with the wait the service asked or the quota to top up.
  if (const auto failure = application::model_failure_of_text(text);
      failure && (failure->kind == application::ModelFailureKind::kRateLimited ||
                  failure->kind == application::ModelFailureKind::kQuotaExhausted)) {
    return text::head(failure->message, kFailureReasonMaxChars);
  }
  if (const auto status = failure_provider_status(text)) {
    // For example 401 is told as a refusal, 503 as unreachable and 404 as a returned error, each
    // with the code and its meaning in brackets.
    const char* what = *status == 401 || *status == 403 ? "模型服务拒绝了请求"
                       : *status >= 500                 ? "模型服务无法连接"
                                                        : "模型服务返回错误";
    return fmt::format("{}（HTTP {}：{}）", what, *status, failure_status_name(*status));
  }
  // Reached only without a readable status, so a status code takes precedence over these two
  // kinds.
  if (const auto failure = application::model_failure_of_text(text)) {
    if (failure->kind == application::ModelFailureKind::kUnreachable)
      return "模型服务无法连接（连接失败）";
    if (failure->kind == application::ModelFailureKind::kTimedOut) return "模型服务响应超时";
  }
  // A refusal or a policy stop says itself what to change; the step's own
  // wrapping around it goes.
  for (const char* opening : {llm::kContentPolicyStopOpening, llm::kRefusedOpening,
                              llm::kPromptBlockedOpening, llm::kOtherStopOpening}) {
    if (const auto at = text.find(opening); at != std::string::npos)
      return text::head(text.substr(at), kFailureReasonMaxChars);
  }
  for (const KnownFailure& known : kKnownFailures) {
    if (text.find(known.needle) != std::string::npos) return known.told;
  }
  // Has to come before the language check, whose message would quote an empty detail.
  if (text.empty()) return kUnknownFailure;
  // A program's or a service's own English: the author reads what happened,
  // the text follows for a bug report.
  if (!text::has_chinese(text)) {
    return std::string(kUntoldFailure) + "（" + text::head(text, kUntoldDetailMaxChars) + "）";
  }
  return text::head(text, kFailureReasonMaxChars);
}

double retry_backoff_seconds(int failure_count, double poll_interval,
                             std::optional<double> asked_wait_seconds) {
  const backoff::Backoff shape{.first_seconds = std::max(poll_interval, 0.1) * 2.0,
                               .longest_seconds = kLongestBackoffSeconds};
  // Failure counts start at 1 while the backoff's steps start at 0.
  const double own = backoff::wait_seconds(shape, failure_count - 1);
  // The service's own wait comes first: trying sooner only meets the same refusal.
  if (asked_wait_seconds && *asked_wait_seconds > own) return *asked_wait_seconds;
  return own;
}

// Seconds until the retry is due, or nothing when the pass may run. A retry time of 1000 gives 10
// at 990 and nothing from 1000 on. The null stored on suspension is not a number, so it also means
// no wait.
std::optional<double> retry_wait_left(const Json& record, double now) {
  const auto at = record.find("autopilot_retry_at");
  if (at == record.end() || !at->is_number()) return std::nullopt;
  const double left = at->get<double>() - now;
  if (left <= 0) return std::nullopt;
  return left;
}

Json cleared_retry_fields() { return Json{{"autopilot_retry_at", nullptr}}; }

void count_stage_failure(DaemonHost& host, domain::Novel& novel, const std::string& error_text) {
  auto log = stage_failure_log();
  const std::string& id = novel.novel_id.value();
  const std::string what = fmt::format("{}失败：{}", failure_stage_label(novel.current_stage),
                                       describe_step_failure(error_text));
  const double now = timestamps::epoch_seconds();

  bool breaker_open = false;
  if (auto* breaker = host.circuit_breaker()) {
    // Recorded before the state is read, so the failure that opens the breaker already suspends
    // the book.
    breaker->record_failure();
    breaker_open = breaker->state() == "open";
  }
  novel.consecutive_error_count += 1;
  const int count = novel.consecutive_error_count;
  const bool refused = refused_again(error_text);

  const Json record = host.shared_record(id);
  // A spent quota does not come back by waiting: the book waits for the author at once.
  const auto model_failure = application::model_failure_of_text(error_text);
  const bool quota_spent =
      model_failure && model_failure->kind == application::ModelFailureKind::kQuotaExhausted;
  // Only a failed session's members are cleared; a session in another state stays in the record
  // untouched.
  Json fields = record_has_failed_session(record)
                    ? Json(application::invocation::cleared_autopilot_invocation_members())
                    : Json::object();
  // Each condition suffices alone: a refusal or a spent quota suspends the book on its first
  // failure, without waiting for the threshold.
  if (count >= DaemonHost::kFailureThreshold || breaker_open || refused || quota_spent) {
    novel.autopilot_status = AutopilotStatus::kError;
    VLOG_ERROR(log, "[{}] 连续失败 {} 次{}，挂起等待急救", id, count,
               refused ? "（模型拒绝或内容安全策略中止）" : "");
    // When several conditions hold, the most specific advice wins: refusal, then quota. The
    // breaker is named only while the count is below the threshold; from there on the count itself
    // is the reason given.
    fields["autopilot_last_error"] =
        refused ? fmt::format(
                      "{}。同样的请求重试仍会被拒绝，自动驾驶没有重试，已挂起；修改后点「重试」。",
                      what)
        : quota_spent ? fmt::format("{}。自动驾驶已挂起；处理好额度后点「重试」。", what)
        : breaker_open && count < DaemonHost::kFailureThreshold
            ? fmt::format(
                  "{}"
                  "。模型调用连续失败过多，熔断保护已打开，自动驾驶已挂起；请检查「模型设置」后点「"
                  "重试」。",
                  what)
            : fmt::format("{}。已连续失败 {} 次，自动驾驶已挂起；请检查「模型设置」后点「重试」。",
                          what, count);
    // Removes a retry time left by an earlier failure, since a suspended book waits for the
    // author.
    fields["autopilot_retry_at"] = nullptr;
  } else {
    const double wait =
        retry_backoff_seconds(count, host.poll_interval(), llm::rate_limit_wait_in(error_text));
    VLOG_WARN(log, "[{}] 连续失败 {}/3 次", id, count);
    // The wait is rounded up for display, so 0.2 seconds reads as 1; the stored retry time keeps
    // the exact value.
    fields["autopilot_last_error"] =
        fmt::format("{}。已连续失败 {}/{} 次，约 {} 秒后自动重试；也可点「重试」立即重试。", what,
                    count, DaemonHost::kFailureThreshold, static_cast<long long>(std::ceil(wait)));
    fields["autopilot_retry_at"] = now + wait;
  }
  // History keeps the bare reason without the retry advice, which applies only to the latest
  // failure.
  fields["autopilot_error_history"] = error_history_with(
      record, Json{{"message", what},
                   {"timestamp", now},
                   {"context", Json{{"stage", std::string(domain::to_text(novel.current_stage))},
                                    {"count", count}}}});
  fields["consecutive_error_count"] = count;
  host.update_shared_state(id, std::move(fields));
  host.save_novel_state(novel);
}

}  // namespace vellumor::engine::autopilot
