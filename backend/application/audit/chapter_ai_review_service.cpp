/*
 * Asks a language model to review a chapter and turns its loosely shaped JSON answer into a
 * consistent result. The review call checks the text, renders the prompt, repairs the answer and
 * passes the parsed object to normalize_ai_review. That function reads each field tolerantly, then
 * enforces the rules between fields and writes the memo last. Blank chapter text raises
 * invalid_argument; an answer without usable JSON or without a single suggestion raises
 * ChapterAIReviewContractError.
 */
#include "application/audit/chapter_ai_review_service.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/ai/structured_output.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/prompts/registry/prompt_keys.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application::audit {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr char kEmptyContent[] = "章节正文为空，无法进行 AI 审阅";
constexpr char kNoJson[] = "AI 审阅未返回有效 JSON";
constexpr char kNoSuggestions[] = "AI 审阅结果缺少可执行建议";
constexpr char kNotGiven[] = "未提供";
// Below the 80 that approval requires, so an "approved" reply without a readable score ends up as
// "reviewed".
constexpr int kDefaultScore = 70;
constexpr std::size_t kMaxReviewSuggestions = 8;
constexpr std::size_t kMaxIssueSuggestions = 5;
// Limits the memo only; the result keeps all issues.
constexpr std::size_t kMemoIssues = 8;

// Missing, null and blank members all come back empty, so callers need a single test.
std::string trimmed_member(const OrderedJson& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  return text::strip(text::str(*found));
}

// A number, or a text that reads as one, truncated toward zero; anything
// else is the default score.
int review_score(const OrderedJson& reply) {
  const auto found = reply.find("score");
  double value = kDefaultScore;
  if (found != reply.end() && found->is_number()) {
    value = found->get<double>();
  } else if (found != reply.end() && found->is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = text::strip(found->get<std::string>());
      const double parsed = std::stod(text, &used);
      // The whole text must be a number: "85/100" parses as 85 but uses 2 of 6 characters, so the
      // default stands, while "85.9" is accepted and later cut to 85.
      if (used == text.size()) value = parsed;
    } catch (const std::exception&) {
      // Not a number: the default stands.
    }
  }
  // stod also accepts texts such as "nan" and "inf", which must not reach the integer conversion.
  if (!std::isfinite(value)) value = kDefaultScore;
  // The inner clamp comes first because converting a double outside the range of int is undefined.
  // A score of 1e300 becomes 101 and then 100; -5 becomes -1 and then 0.
  return std::clamp(static_cast<int>(std::trunc(std::clamp(value, -1.0, 101.0))), 0, 100);
}

// An absent or unfamiliar status falls back to "reviewed", the middle one, which neither approves
// nor blocks the chapter.
std::string review_status(const OrderedJson& reply) {
  const std::string status = text::to_lower(trimmed_member(reply, "status"));
  if (status == "draft" || status == "approved" || status == "reviewed") return status;
  return "reviewed";
}

std::vector<ChapterAIReviewIssue> review_issues(const OrderedJson& reply) {
  std::vector<ChapterAIReviewIssue> issues;
  const auto found = reply.find("issues");
  if (found == reply.end() || !found->is_array()) return issues;
  for (const OrderedJson& item : *found) {
    if (!item.is_object()) continue;
    ChapterAIReviewIssue issue;
    issue.severity = text::to_lower(trimmed_member(item, "severity"));
    // An unfamiliar severity is lowered to "suggestion", so only an explicit "critical" can force
    // the draft status.
    if (issue.severity != "warning" && issue.severity != "critical") issue.severity = "suggestion";
    issue.location = trimmed_member(item, "location");
    if (issue.location.empty()) issue.location = "未定位";
    issue.description = trimmed_member(item, "description");
    issue.suggestion = trimmed_member(item, "suggestion");
    issues.push_back(std::move(issue));
  }
  return issues;
}

std::vector<std::string> review_suggestions(const OrderedJson& reply) {
  std::vector<std::string> suggestions;
  const auto found = reply.find("suggestions");
  if (found == reply.end() || !found->is_array()) return suggestions;
  for (const OrderedJson& item : *found) {
    std::string suggestion = item.is_null() ? std::string() : text::strip(text::str(item));
    if (suggestion.empty()) continue;
    suggestions.push_back(std::move(suggestion));
    // Counts the kept entries, so blank ones do not use up the limit.
    if (suggestions.size() == kMaxReviewSuggestions) break;
  }
  return suggestions;
}

// Expects the final status, after the rules in normalize_ai_review have been applied, or the
// sentence could contradict the result.
std::string default_summary(const std::string& status, int score) {
  const std::string figure = std::to_string(score);
  if (status == "approved") return "本章整体可通过，综合评分 " + figure + "。";
  if (status == "draft") return "本章存在阻塞性问题，综合评分 " + figure + "。";
  return "本章需要修改后再确认，综合评分 " + figure + "。";
}

std::string review_memo(const ChapterAIReviewResult& result) {
  std::vector<std::string> lines = {"AI 审阅状态：" + result.status,
                                    "综合评分：" + std::to_string(result.score),
                                    "总体判断：" + result.summary, "", "主要问题："};
  // Issues past the limit are left out of the memo without a note.
  const std::size_t shown = std::min(kMemoIssues, result.issues.size());
  for (std::size_t index = 0; index < shown; ++index) {
    const auto& issue = result.issues[index];
    std::string line = "- [" + issue.severity + "] " + issue.location + "：" +
                       (issue.description.empty() ? std::string("未描述") : issue.description);
    if (!issue.suggestion.empty()) line += "；建议：" + issue.suggestion;
    lines.push_back(std::move(line));
  }
  if (result.issues.empty()) lines.emplace_back("- 未发现阻塞性问题。");
  lines.emplace_back("");
  lines.emplace_back("修改建议：");
  for (const auto& suggestion : result.suggestions) lines.push_back("- " + suggestion);
  return text::strip(text::join(lines, "\n"));
}

}  // namespace

// The order of steps matters: the status is settled before the default summary quotes it, and the
// memo comes last because it repeats status, score, summary and suggestions.
ChapterAIReviewResult normalize_ai_review(const OrderedJson& reply) {
  ChapterAIReviewResult result;
  result.status = review_status(reply);
  result.score = review_score(reply);
  result.summary = trimmed_member(reply, "summary");
  result.issues = review_issues(reply);
  result.suggestions = review_suggestions(reply);

  const bool has_critical =
      std::any_of(result.issues.begin(), result.issues.end(),
                  [](const ChapterAIReviewIssue& issue) { return issue.severity == "critical"; });
  // These rules only ever lower an approval. "approved" with 95 and one critical issue becomes
  // "draft", "approved" with 75 becomes "reviewed", and "draft" with 95 stays "draft".
  if (has_critical) {
    result.status = "draft";
  } else if (result.status == "approved" && result.score < 80) {
    result.status = "reviewed";
  }
  if (result.summary.empty()) result.summary = default_summary(result.status, result.score);
  // Without direct suggestions, up to five are taken from the issues, using the description where
  // an issue has no suggestion of its own.
  if (result.suggestions.empty()) {
    for (const auto& issue : result.issues) {
      const std::string& text = issue.suggestion.empty() ? issue.description : issue.suggestion;
      if (text.empty()) continue;
      result.suggestions.push_back(text);
      if (result.suggestions.size() == kMaxIssueSuggestions) break;
    }
  }
  // Applies to approved chapters too: a reply with neither suggestions nor described issues is
  // refused.
  if (result.suggestions.empty()) throw ChapterAIReviewContractError(kNoSuggestions);
  result.memo = review_memo(result);
  return result;
}

// Shares ownership of the model service but takes the prompt registry as a bare pointer, so a
// registry passed in must outlive the calls to review.
ChapterAIReviewService::ChapterAIReviewService(std::shared_ptr<domain::LLMService> llm,
                                               std::string model,
                                               infrastructure::prompts::PromptRegistry* prompts)
    : llm_(std::move(llm)), model_(std::move(model)), prompts_(prompts) {}

ChapterAIReviewResult ChapterAIReviewService::review(int chapter_number,
                                                     const std::string& chapter_title,
                                                     const std::string& chapter_content,
                                                     const std::string& chapter_outline,
                                                     const std::string& generation_hint) {
  // Checked before anything is rendered, so a blank chapter costs no model call.
  const std::string content = text::strip(chapter_content);
  if (content.empty()) throw std::invalid_argument(kEmptyContent);
  const std::string title = text::strip(chapter_title);
  // Blank optional fields get a fixed text, so the prompt has no empty slots; an untitled chapter
  // 12 is called 第12章.
  const OrderedJson variables = {
      {"chapter_number", std::to_string(chapter_number)},
      {"chapter_title", title.empty() ? "第" + std::to_string(chapter_number) + "章" : title},
      {"chapter_content", content},
      {"chapter_outline",
       text::is_blank(chapter_outline) ? std::string(kNotGiven) : chapter_outline},
      {"generation_hint",
       text::is_blank(generation_hint) ? std::string(kNotGiven) : generation_hint}};
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      std::string(infrastructure::prompts::prompt_keys::CHAPTER_AI_REVIEW), variables, prompts_);
  const domain::GenerationConfig config = llm::generation_config_from_profile(
      "review_json", model_, OrderedJson{{"type", "json_object"}});
  // Exceptions from the model service are not caught here and reach the caller as they are.
  const std::string answer = llm_->generate(prompt, config).content;

  const auto parsed = ai::parse_and_repair_json(ai::sanitize_llm_output(answer));
  // An empty object is treated like a failed parse, and the parser's messages, if there are some,
  // are appended to the error.
  if (!parsed.value || !parsed.value->is_object() || parsed.value->empty()) {
    std::string message = kNoJson;
    if (!parsed.errors.empty()) message += "：" + text::join(parsed.errors, "; ");
    throw ChapterAIReviewContractError(message);
  }
  return normalize_ai_review(*parsed.value);
}

}  // namespace vellumor::application::audit
