/*
 * Drives a model towards a JSON object that passes the caller's check, within a bounded number of
 * calls. Each round generates, cleans, parses and checks, and the errors of a bad answer go into
 * the next prompt. A call that throws is handled apart: it is repeated after a wait, and only if
 * its text names a passing condition. Every round also leaves spans through a writer that lives as
 * long as the loop, so a trace shows where each attempt ended.
 */
#include "application/ai/structured_json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "application/ai/trace_parser_spans.h"
#include "common/text/unicode.h"
#include "common/time/backoff.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

// Caps the errors listed in the feedback note, in the spans and in the log lines alike.
constexpr std::size_t kMaxFeedbackErrors = 8;
constexpr char kFeedbackHead[] = "\n\n【系统反馈】你上一次的输出格式有误，请修正后重新输出：\n";
constexpr char kFeedbackTail[] = "\n请只输出符合要求的 JSON 对象，不要包含其他文字。";

// Kept in lower case because they are searched for in lowered text. "temporar" covers both
// "temporary" and "temporarily". The space before a status keeps "1500" from counting as 500, and
// also means "(503)" does not match.
constexpr std::array<std::string_view, 12> kRetryableMarkers = {"overloaded_error",
                                                                "rate limit",
                                                                "timeout",
                                                                "temporar",
                                                                "connection reset",
                                                                "service unavailable",
                                                                " 429",
                                                                " 500",
                                                                " 502",
                                                                " 503",
                                                                " 504",
                                                                " 529"};

std::string join_first(const std::vector<std::string>& errors, std::size_t count,
                       std::string_view separator) {
  std::string joined;
  for (std::size_t index = 0; index < errors.size() && index < count; ++index) {
    if (index > 0) joined += separator;
    joined += errors[index];
  }
  return joined;
}

// Builds and hands on the spans of one loop.
class SpanWriter {
 public:
  // Keeps a reference to the sink, which must outlive the writer, but its own copy of the schema
  // name.
  SpanWriter(ParserSpanSink& sink, std::string_view schema_name)
      : sink_(sink), schema_name_(schema_name) {}

  void call_failed(int attempt, const std::string& failure) {
    ParserSpan span = start("error");
    span.error = failure;
    span.metadata["attempt"] = attempt;
    span.metadata["stage"] = "llm_generate";
    emit(span);
  }

  // Recorded for every answer that arrived, parsed or not; the error is set only when parsing gave
  // no value.
  void output_parsed(int attempt, const std::string& raw, const std::string& cleaned,
                     const llm_json::LlmJsonParse& parsed) {
    ParserSpan span = start("output_parsed");
    span.response = raw;
    span.cleaned_text = cleaned;
    if (!parsed.value) span.error = join_first(parsed.errors, kMaxFeedbackErrors, "; ");
    span.metadata["attempt"] = attempt;
    span.metadata["parse_success"] = parsed.value.has_value();
    emit(span);
  }

  void schema_validated(int attempt, const ordered_json& object,
                        const std::vector<std::string>& errors) {
    ParserSpan span = start("schema_validated");
    span.response = object;
    if (!errors.empty()) span.error = join_first(errors, kMaxFeedbackErrors, "; ");
    span.metadata["attempt"] = attempt;
    span.metadata["valid"] = errors.empty();
    emit(span);
  }

  void fallback_used(int next_attempt, const std::vector<std::string>& errors) {
    ParserSpan span = start("fallback_used");
    span.error = join_first(errors, kMaxFeedbackErrors, "; ");
    span.metadata["reason"] = "parse_or_schema_failed";
    span.metadata["next_attempt"] = next_attempt;
    emit(span);
  }

  // Shares the phase "error" with a failed call; the metadata member "stage" tells the two apart.
  void exhausted(int total_attempts, const std::vector<std::string>& errors) {
    ParserSpan span = start("error");
    span.error = join_first(errors, kMaxFeedbackErrors, "; ");
    span.metadata["stage"] = "exhausted";
    span.metadata["total_attempts"] = total_attempts;
    emit(span);
  }

 private:
  // The ordered object keeps insertion order, so setting the schema name here puts it ahead of
  // whatever the callers add.
  ParserSpan start(const char* phase) const {
    ParserSpan span;
    span.phase = phase;
    span.metadata["schema_model"] = schema_name_;
    return span;
  }

  void emit(const ParserSpan& span) { sink_.record(span); }

  ParserSpanSink& sink_;
  std::string schema_name_;
};

}  // namespace

bool is_retryable_llm_error(std::string_view failure_text) {
  // The model client already sat out what the service asked, or the wait is
  // longer than a call may take; a spent quota does not pass by waiting.
  if (failure_text.find(llm::kRateLimitedHead) != std::string_view::npos ||
      failure_text.find(llm::kQuotaExhaustedHead) != std::string_view::npos) {
    return false;
  }
  // The heads above are compared in the original text; only the marker search ignores case.
  const std::string lowered = text::to_lower(failure_text);
  return std::any_of(
      kRetryableMarkers.begin(), kRetryableMarkers.end(),
      [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

// Index 0 waits 1500 ms, index 1 waits 3000 ms, index 2 waits 6000 ms, and from index 3 on the
// limit of 8000 ms holds.
std::chrono::milliseconds retry_delay(int failed_call_index) {
  const double seconds = backoff::wait_seconds(
      backoff::Backoff{.first_seconds = 1.5, .longest_seconds = 8.0}, failed_call_index);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

// Errors "a" and "b" become the lines "- a" and "- b" between the fixed head and tail.
std::string structured_feedback_note(const std::vector<std::string>& errors) {
  std::string lines;
  for (std::size_t index = 0; index < errors.size() && index < kMaxFeedbackErrors; ++index) {
    if (index > 0) lines += '\n';
    lines += "- " + errors[index];
  }
  return kFeedbackHead + lines + kFeedbackTail;
}

// Failed calls and bad answers draw on the same budget of calls: a negative max_retries still
// gives one call, and a huge one gives LLM_MAX_TOTAL_ATTEMPTS. Nothing is returned when the budget
// is spent, when a call fails for a lasting reason, or when the example model's answer is
// unusable.
std::optional<ordered_json> structured_json_generate_object(domain::LLMService& service,
                                                            const domain::Prompt& prompt,
                                                            const domain::GenerationConfig& config,
                                                            std::string_view schema_name,
                                                            const ObjectCheck& check,
                                                            const StructuredJsonOptions& options) {
  static const auto log = logging::get_logger("application.ai.structured_json");
  // Clamped before the first call is added: a max_retries of INT_MAX must not wrap.
  const int calls = 1 + std::clamp(options.max_retries, 0, llm_json::LLM_MAX_TOTAL_ATTEMPTS - 1);
  SpanWriter spans(options.spans != nullptr ? *options.spans : trace_parser_span_sink(),
                   schema_name);
  // Changes only after a bad answer. A retry after a failed call sends the same prompt again,
  // including any note from an earlier round.
  domain::Prompt current = prompt;
  std::vector<std::string> last_errors;

  for (int attempt = 1; attempt <= calls; ++attempt) {
    const bool is_last = attempt == calls;
    std::string raw;
    bool example = false;
    try {
      domain::GenerationResult answer = service.generate(current, config);
      raw = std::move(answer.content);
      example = answer.example;
    } catch (const std::exception& failure) {
      const std::string failure_text = failure.what();
      VLOG_WARN(log, "[{}] 第 {}/{} 次模型调用失败: {}", schema_name, attempt, calls, failure_text);
      last_errors = {failure_text};
      spans.call_failed(attempt, failure_text);
      // Waiting after the last call would only delay the empty result. This exit writes no
      // exhausted span, as the failed call has already left an error span.
      if (!is_last && is_retryable_llm_error(failure_text)) {
        // The attempt number counts from 1 and the delay index from 0. Bad answers count too: a
        // call that fails on attempt 2 waits 3 s even if attempt 1 did not throw.
        const std::chrono::milliseconds delay = retry_delay(attempt - 1);
        if (options.sleep) {
          options.sleep(delay);
        } else {
          std::this_thread::sleep_for(delay);
        }
        continue;
      }
      return std::nullopt;
    }

    const std::string cleaned = sanitize_llm_output(raw);
    llm_json::LlmJsonParse parsed = parse_and_repair_json(cleaned);
    spans.output_parsed(attempt, raw, cleaned, parsed);
    if (parsed.value) {
      // The check may keep a result of its own, as the typed wrapper does with its instance.
      // Returning straight after the first acceptance ensures that what it kept belongs to the
      // returned object.
      std::vector<std::string> schema_errors = check(*parsed.value);
      // Must come before the return below, which moves the object out.
      spans.schema_validated(attempt, *parsed.value, schema_errors);
      if (schema_errors.empty()) return std::move(parsed.value);
      last_errors = std::move(schema_errors);
    } else {
      last_errors = std::move(parsed.errors);
    }
    // The example model answers a feature by the kind of its prompt: asking
    // again only stores the same unusable answer (with a whole chapter in
    // each prompt) two more times. No model is set up, so this is no fault.
    if (example) {
      VLOG_INFO(log, "[{}] 示例模型（未配置模型）的回答不是此格式，不再重试: {}", schema_name,
                join_first(last_errors, kMaxFeedbackErrors, "; "));
      spans.exhausted(attempt, last_errors);
      return std::nullopt;
    }
    VLOG_WARN(log, "[{}] 第 {}/{} 次输出不合格: {}", schema_name, attempt, calls,
              join_first(last_errors, kMaxFeedbackErrors, "; "));
    // After a bad answer the next call follows without a wait, since the changed prompt is what
    // should help. The last round skips this, as no call would use the note.
    if (!is_last) {
      spans.fallback_used(attempt + 1, last_errors);
      // Built from the caller's prompt each time, so the note never stacks.
      current =
          domain::Prompt(prompt.system(), prompt.user() + structured_feedback_note(last_errors));
    }
  }
  VLOG_ERROR(log, "[{}] {} 次调用后仍未得到合格的 JSON: {}", schema_name, calls,
             join_first(last_errors, kMaxFeedbackErrors, "; "));
  spans.exhausted(calls, last_errors);
  return std::nullopt;
}

}  // namespace vellumor::ai
