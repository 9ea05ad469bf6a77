/*
 * Runs the stored chapter through four checks and returns the findings, a score and advice as one
 * result. review_chapter loads the text and passes a single issue vector through the check_*
 * methods in turn. Each of them picks its material from one store, returns early when there is
 * none, and otherwise sends it through ask and lets append_issues turn the reply into issues.
 * suggestions and consistency_score read that vector afterwards, so they must come after the last
 * check. A failure thrown by any step leaves review_chapter at once, and the issues gathered so
 * far are lost with it.
 */
#include "application/audit/chapter_review_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/ai/model_failure.h"
#include "application/ai/structured_output.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "domain/cast/cast_graph.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/ports/llm_service.h"
#include "domain/shared/errors.h"
#include "domain/storyline/storyline_repository.h"
#include "domain/timeline/timeline_registry.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/llm_json/expected_shape.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/prompts/registry/prompt_keys.h"

namespace vellumor::application::audit {

namespace {

using OrderedJson = nlohmann::ordered_json;
namespace keys = infrastructure::prompts::prompt_keys;

constexpr char kProfile[] = "review_json";
// Bound on the chapter excerpt for the timeline, storyline and foreshadowing checks. The character
// check sends the whole chapter instead.
constexpr std::size_t kExcerptChars = 1000;
// At most this many events from before the chapter go to the timeline check, taken from the end of
// the registry's order.
constexpr std::size_t kEarlierEvents = 5;

auto& chapter_review_log() {
  static auto logger = logging::get_logger("application.audit.chapter_review");
  return logger;
}

// The stored cast map of a character, as the character check shows it.
OrderedJson cast_profile(const domain::cast::Character& character) {
  OrderedJson profile = {{"id", character.id.value()},   {"name", character.name},
                         {"aliases", character.aliases}, {"role", character.role},
                         {"traits", character.traits},   {"note", character.note}};
  // The optional keys are left out rather than sent as null or as an empty list: a character
  // without events has no "story_events", and an event without a chapter has no "chapter_id".
  if (!character.story_events.empty()) {
    OrderedJson events = OrderedJson::array();
    for (const auto& event : character.story_events) {
      OrderedJson item = {
          {"id", event.id}, {"summary", event.summary}, {"importance", event.importance}};
      if (event.chapter_id) item["chapter_id"] = *event.chapter_id;
      events.push_back(std::move(item));
    }
    profile["story_events"] = std::move(events);
  }
  return profile;
}

// A missing key and an explicit JSON null both give the fallback. Other values go through
// text::str, so a model that answers with a number where text was expected does not break the
// check.
std::string member_text(const OrderedJson& item, const char* key, std::string fallback = "") {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return fallback;
  return text::str(*found);
}

// Same lookup as member_text, but absence stays visible as nullopt, which chapter_review_json
// later writes as null instead of an empty string.
std::optional<std::string> member_optional(const OrderedJson& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return std::nullopt;
  return text::str(*found);
}

// Each map item of the reply's list becomes an issue of `type`.
void append_issues(const OrderedJson& reply, const char* list_key, const char* type,
                   const char* default_severity, bool fixed_severity, const std::string& location,
                   std::vector<ports::ConsistencyIssue>& issues) {
  const auto list = reply.find(list_key);
  // ask has made sure the key exists, but not what it holds. A value that is no list counts as
  // nothing found, not as a failure.
  if (list == reply.end() || !list->is_array()) return;
  for (const OrderedJson& item : *list) {
    // The key lookups below need an object, so a bare string or number in the list is dropped and
    // the remaining items are still read.
    if (!item.is_object()) continue;
    ports::ConsistencyIssue issue;
    issue.issue_type = type;
    // With fixed_severity the model's own "severity" is ignored. Without it the model's word is
    // kept exactly as given, and the default fills in only when it is missing or null.
    issue.severity = fixed_severity ? std::string(default_severity)
                                    : member_text(item, "severity", default_severity);
    issue.description = member_text(item, "description");
    issue.location = location;
    issue.suggestion = member_optional(item, "suggestion");
    issues.push_back(std::move(issue));
  }
}

std::string event_line(const domain::TimelineEvent& event) {
  return "- " + event.event + " (" + event.timestamp_type + ")";
}

}  // namespace

// One critical, two warnings and three suggestions give 100 - 15 - 10 - 6 = 69. Seven criticals
// would reach -5 and are lifted to 0. The severity is compared as an exact lower-case word, so any
// other word deducts nothing.
double consistency_score(const std::vector<ports::ConsistencyIssue>& issues) {
  double score = 100.0;
  for (const auto& issue : issues) {
    if (issue.severity == "critical") score -= 15;
    if (issue.severity == "warning") score -= 5;
    if (issue.severity == "suggestion") score -= 2;
  }
  return std::max(score, 0.0);
}

// Ordered JSON keeps the keys in the order written here. An issue without a suggestion still
// carries the key, with null as its value, so each issue has the same five keys.
OrderedJson chapter_review_json(const ports::ChapterReviewResult& result) {
  OrderedJson issues = OrderedJson::array();
  for (const auto& issue : result.issues) {
    issues.push_back(
        {{"issue_type", issue.issue_type},
         {"severity", issue.severity},
         {"description", issue.description},
         {"location", issue.location},
         {"suggestion", issue.suggestion ? OrderedJson(*issue.suggestion) : OrderedJson()}});
  }
  return {{"chapter_number", result.chapter_number},
          {"issues", std::move(issues)},
          {"overall_score", result.overall_score},
          {"improvement_suggestions", result.improvement_suggestions},
          {"reviewed_at", result.reviewed_at}};
}

// The environment is consulted once, here, so a later change of the system model does not reach an
// existing service. The gateway is held by reference: one passed in must outlive the service.
ChapterReviewServiceImpl::ChapterReviewServiceImpl(ChapterReviewStores stores,
                                                   std::shared_ptr<domain::LLMService> llm,
                                                   std::string model,
                                                   infrastructure::prompts::PromptGateway* gateway)
    : stores_(stores),
      llm_(std::move(llm)),
      model_(model.empty() ? config::LLMEnvironmentSettings::from_env().system_model
                           : std::move(model)),
      gateway_(gateway != nullptr ? *gateway : infrastructure::prompts::get_prompt_gateway()) {}

// The one path to the model for the four checks and the improvement suggestions. It renders the
// node's prompt, generates with the shared profile, cleans and repairs the answer, then insists on
// an object with the expected key. check_label names the step in the log, while step names it in
// the error message.
OrderedJson ChapterReviewServiceImpl::ask(std::string_view node_key, const OrderedJson& variables,
                                          std::string_view check_label,
                                          std::string_view expected_key, std::string_view step) {
  infrastructure::prompts::PromptContract contract;
  contract.node_key = std::string(node_key);
  contract.generation_profile = kProfile;
  const auto rendered = gateway_.render(contract, variables);
  const domain::GenerationConfig config = llm::generation_config_from_profile(kProfile, model_);
  const std::string answer = llm_->generate(rendered.prompt, config).content;
  // The raw answer is sanitized before parsing, and the parser may repair it, so only text that
  // still yields no object counts as unusable.
  auto parsed = ai::parse_and_repair_json(ai::sanitize_llm_output(answer));
  if (!parsed.value || !parsed.value->is_object()) {
    VLOG_WARN(chapter_review_log(), "{} JSON parse failed: {}", check_label,
              text::join(parsed.errors, "; "));
    // Only a list gets its own wording. A bare string or number that parsed is reported in the
    // same words as text that could not be parsed.
    const std::string what =
        parsed.value && parsed.value->is_array() ? "给出的是列表而不是对象" : "不是可读的 JSON";
    throw ModelFailureError(
        {ModelFailureKind::kUnusableAnswer, "MODEL_ANSWER_UNUSABLE",
         "章节审稿失败：模型在「" + std::string(step) + "」一步的回答" + what + "，请重试"});
  }
  // The object returned here may be an inner one rather than the parsed value itself, so callers
  // must look up their key in the returned reply.
  auto reply = llm_json::expected_object(*parsed.value, {expected_key});
  if (!reply) {
    VLOG_WARN(chapter_review_log(), "{} answer lacks {}", check_label, expected_key);
    throw ModelFailureError({ModelFailureKind::kUnusableAnswer, "MODEL_ANSWER_UNUSABLE",
                             "章节审稿失败：模型在「" + std::string(step) + "」一步的回答缺少「" +
                                 std::string(expected_key) + "」，请重试"});
  }
  return std::move(*reply);
}

// Works in two passes: first the names of the characters that occur in the text, then one model
// call per name. The cost therefore grows with the characters present in the chapter, not with the
// size of the cast.
void ChapterReviewServiceImpl::check_characters(const std::string& novel_id,
                                                const std::string& content,
                                                const std::string& location,
                                                std::vector<ports::ConsistencyIssue>& issues) {
  const auto cast = stores_.cast.get_by_novel_id(domain::NovelId(novel_id));
  if (!cast) return;
  std::vector<std::string> names;
  for (const auto& character : cast->characters) {
    const std::string name = text::strip(character.name);
    // An empty name would be found in any text, since searching for an empty string succeeds at
    // position 0. A name already listed is skipped so that it is not checked and charged to the
    // score twice.
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    // This is a plain substring search without word boundaries, so a short name also counts as
    // present when it is part of a longer word.
    bool appears = content.find(name) != std::string::npos;
    for (const auto& alias : character.aliases) {
      const std::string trimmed = text::strip(alias);
      // An alias alone is enough to make the character count as present, but what is listed is the
      // main name. Blank aliases are passed over for the same reason as empty names.
      if (!appears && !trimmed.empty()) appears = content.find(trimmed) != std::string::npos;
    }
    if (appears) names.push_back(name);
  }
  for (const auto& name : names) {
    // Looks the name up again to fetch the full record. When several cast entries share a name,
    // the first one supplies the profile.
    const auto character =
        std::find_if(cast->characters.begin(), cast->characters.end(),
                     [&name](const auto& candidate) { return candidate.name == name; });
    // A name kept only after trimming has no exact match: nothing to compare against.
    if (character == cast->characters.end()) continue;
    const auto reply = ask(keys::REVIEW_CHARACTER_CONSISTENCY,
                           {{"character_name", name},
                            {"character_profile", cast_profile(*character)},
                            {"chapter_content", content}},
                           "Character consistency check", "inconsistencies", "人物一致性检查");
    append_issues(reply, "inconsistencies", "character", "warning", false, location, issues);
  }
}

// Compares the chapter's own events with those of lower-numbered chapters. Events of later
// chapters go into neither list.
void ChapterReviewServiceImpl::check_timeline(const std::string& novel_id, int chapter_number,
                                              const std::string& content,
                                              const std::string& location,
                                              std::vector<ports::ConsistencyIssue>& issues) {
  const auto registry = stores_.timeline.get_by_novel_id(domain::NovelId(novel_id));
  if (!registry) return;
  std::vector<std::string> current;
  std::vector<std::string> earlier;
  for (const auto& event : registry->events) {
    if (event.chapter_number == chapter_number) current.push_back(event_line(event));
    if (event.chapter_number < chapter_number) earlier.push_back(event_line(event));
  }
  // A conflict needs two sides, so a chapter without events of its own, or with nothing before it,
  // costs no model call.
  if (current.empty() || earlier.empty()) return;
  // Takes the tail of the list: with 8 earlier events, those at indexes 3 to 7 are sent. The min
  // keeps the start inside the vector when there are fewer than five. The order is the registry's,
  // as nothing is sorted here.
  const std::vector<std::string> last(
      earlier.end() - static_cast<long>(std::min(kEarlierEvents, earlier.size())), earlier.end());
  const auto reply = ask(keys::REVIEW_TIMELINE_CONSISTENCY,
                         {{"current_events", text::join(current, "\n")},
                          {"previous_events", text::join(last, "\n")},
                          {"chapter_content", text::head(content, kExcerptChars)}},
                         "Timeline consistency check", "conflicts", "时间线检查");
  append_issues(reply, "conflicts", "timeline", "warning", false, location, issues);
}

// Gives the model one line per active storyline: name, type and progress. A gap it reports without
// a severity counts as a "suggestion", the mildest deduction, where the character and timeline
// checks default to "warning".
void ChapterReviewServiceImpl::check_storylines(const std::string& novel_id,
                                                const std::string& content,
                                                const std::string& location,
                                                std::vector<ports::ConsistencyIssue>& issues) {
  std::vector<std::string> lines;
  for (const auto& storyline : stores_.storylines.get_by_novel_id(domain::NovelId(novel_id))) {
    if (storyline.status != domain::StorylineStatus::kActive) continue;
    // The placeholder tells the model that no progress is recorded, instead of leaving the line to
    // end after the colon.
    const std::string summary =
        storyline.progress_summary.empty() ? "无进展摘要" : storyline.progress_summary;
    lines.push_back("- " + storyline.name + " (" +
                    std::string(domain::to_text(storyline.storyline_type)) + "): " + summary);
  }
  if (lines.empty()) return;
  const auto reply = ask(keys::REVIEW_STORYLINE_CONSISTENCY,
                         {{"active_storylines", text::join(lines, "\n")},
                          {"chapter_content", text::head(content, kExcerptChars)}},
                         "Storyline consistency check", "gaps", "故事线检查");
  append_issues(reply, "gaps", "storyline", "suggestion", false, location, issues);
}

void ChapterReviewServiceImpl::check_foreshadowing(const std::string& novel_id,
                                                   const std::string& content,
                                                   const std::string& location,
                                                   std::vector<ports::ConsistencyIssue>& issues) {
  const auto registry = stores_.foreshadowing.get_by_novel_id(domain::NovelId(novel_id));
  if (!registry) return;
  std::vector<std::string> lines;
  for (const auto& entry : registry->foreshadowings()) {
    // Entries in any other state are skipped before the limit is tested, so they do not use up
    // places among the entries sent.
    if (!entry.is_planted()) continue;
    lines.push_back(
        "- " + (text::is_blank(entry.description()) ? std::string("无描述") : entry.description()));
    // Tested after the push, so the entry that reaches the limit is still included.
    if (lines.size() == kForeshadowingLookup) break;
  }
  if (lines.empty()) return;
  const auto reply = ask(keys::REVIEW_FORESHADOWING_USAGE,
                         {{"foreshadowings", text::join(lines, "\n")},
                          {"chapter_content", text::head(content, kExcerptChars)}},
                         "Foreshadowing usage check", "missed_opportunities", "伏笔检查");
  // The severity is fixed here: whatever the model says, a missed opportunity counts as a
  // "suggestion" and costs 2 points.
  append_issues(reply, "missed_opportunities", "foreshadowing", "suggestion", true, location,
                issues);
}

// Puts locally counted lines first and the model's advice after them. Issues of severity
// "suggestion" get no count line of their own, but they are listed in the prompt.
std::vector<std::string> ChapterReviewServiceImpl::suggestions(
    int chapter_number, const std::string& title,
    const std::vector<ports::ConsistencyIssue>& issues) {
  std::vector<std::string> result;
  const auto count = [&issues](const char* severity) {
    return std::count_if(issues.begin(), issues.end(),
                         [severity](const auto& issue) { return issue.severity == severity; });
  };
  if (const auto critical = count("critical"); critical > 0) {
    result.push_back("发现 " + std::to_string(critical) + " 个严重问题，建议优先修复");
  }
  if (const auto warnings = count("warning"); warnings > 0) {
    result.push_back("发现 " + std::to_string(warnings) + " 个警告，建议检查并改进");
  }
  // Without issues there is nothing to improve: the result is still empty at this point and the
  // model is not called.
  if (issues.empty()) return result;
  std::vector<std::string> lines;
  for (const auto& issue : issues) {
    lines.push_back("- [" + issue.severity + "] " + issue.issue_type + ": " + issue.description);
  }
  const auto reply = ask(keys::REVIEW_IMPROVEMENT_SUGGESTIONS,
                         {{"chapter_number", chapter_number},
                          {"chapter_title", title},
                          {"issues_list", text::join(lines, "\n")}},
                         "Improvement suggestions", "suggestions", "改进建议");
  const auto list = reply.find("suggestions");
  // If the value is not a list, the count lines alone are returned and the review goes on.
  if (list == reply.end() || !list->is_array()) return result;
  for (const OrderedJson& item : *list) result.push_back(text::str(item));
  return result;
}

ports::ChapterReviewResult ChapterReviewServiceImpl::review_chapter(const std::string& novel_id,
                                                                    int chapter_number) {
  // The trace is set up before the first check, so the novel and the stage are already in place
  // when the model is called.
  llm::TraceContext::Options trace;
  trace.novel_id = novel_id;
  trace.stage = "audit.chapter.review";
  trace.stage_label = "章节审稿";
  llm::ensure_trace(trace);

  const std::string number = std::to_string(chapter_number);
  const auto chapter = stores_.chapters.find_by_number(domain::NovelId(novel_id), chapter_number);
  // A missing chapter and a blank one raise the same exception type with different messages, both
  // before any model call is made.
  if (!chapter) {
    throw ports::ChapterNotReviewable(
        domain::not_found_message("Chapter", novel_id + "/chapter-" + number));
  }
  const std::string content = chapter->content();
  if (text::is_blank(content)) {
    throw ports::ChapterNotReviewable(domain::nothing_to_review_message(chapter_number));
  }

  const std::string location = "第" + number + "章";
  ports::ChapterReviewResult result;
  result.chapter_number = chapter_number;
  // The checks append to the same vector, so this order is also the order of the issues in the
  // result and in the prompt for improvement suggestions.
  check_characters(novel_id, content, location, result.issues);
  check_timeline(novel_id, chapter_number, content, location, result.issues);
  check_storylines(novel_id, content, location, result.issues);
  check_foreshadowing(novel_id, content, location, result.issues);
  // Needs the complete issue list, so it must stay behind the four checks.
  result.improvement_suggestions = suggestions(chapter_number, chapter->title, result.issues);
  result.overall_score = consistency_score(result.issues);
  result.reviewed_at = timestamps::iso_local_naive();
  return result;
}

}  // namespace vellumor::application::audit
