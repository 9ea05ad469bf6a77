/*
 * Supplies the checks an autopilot chapter audit draws on: voice scoring with targeted rewrites,
 * tension scoring, the anti-AI scan, fallback audit tasks, bridge extraction and the
 * macro-diagnosis trigger. Small pure functions take the decisions (thresholds, token caps, answer
 * parsing), while the functions taking a DaemonHost fetch the services and act on those decisions.
 * Optional services may be absent, and the service calls are wrapped so that a failure is logged
 * and becomes a neutral score, an empty optional or a skipped step. In the rewrite loop, text and
 * score travel as a pair: a rewrite is stored first, then becomes the current text, then is scored
 * again.
 */
#include "engine/runtime/autopilot/autopilot_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "application/chapter_craft/services/style_summary.h"
#include "application/ports/analysis_services.h"
#include "application/ports/generation_services.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "domain/structure/story_node_repository.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/runtime/tasks/background_task_service.h"

namespace vellumor::engine::autopilot {

namespace {

using Json = nlohmann::ordered_json;

// The function-local static fetches the logger on first use and keeps it for later calls.
auto checks_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

constexpr const char* kNoStyleSummary = "暂无明确统计摘要，优先保持既有作者语气与句式节奏。";
constexpr const char* kNoAnchors = "无额外角色声线锚点。";
constexpr const char* kNoOutline = "无单独大纲，必须严格保留现有剧情事实。";

// Fixed-point text for prompts and logs: 0.61237 with 4 decimals gives "0.6124". snprintf bounds
// the write to the buffer, so an extremely long number would be cut, not overflow.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Log wording only; a score without a usable similarity prints as "None".
std::string similarity_text(const Json& score) {
  const auto similarity = similarity_of(score);
  return similarity ? fixed(*similarity, 4) : "None";
}

// Strict on type: a missing key, null, 1 or "true" all read as false, so a malformed score cannot
// raise an exception in a log line.
bool flag(const Json& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_boolean() && found->get<bool>();
}

// The completed chapters' lengths in characters (the interval's unit, and
// what the autopilot's word_count of its chapters holds), from the length
// each row keeps: summing the rows' word_count walked every completed
// chapter's text to reach it.
long long completed_words(DaemonHost& host, const std::string& novel_id) {
  return persistence::AutopilotReads(host.read_database()).completed_characters(novel_id);
}

// The word total recorded by the newest diagnosis run, from which the next interval is measured.
// Without an earlier run, or with a non-numeric value, it is 0, so the first interval counts from
// the start of the book.
long long macro_word_anchor(DaemonHost& host, const std::string& novel_id) {
  const auto row = host.read_database().fetch_one(
      "SELECT total_words_at_run AS words FROM macro_diagnosis_results WHERE novel_id = ? ORDER BY "
      "created_at DESC "
      "LIMIT 1",
      nlohmann::json::array({novel_id}));
  return row && (*row)["words"].is_number() ? (*row)["words"].get<long long>() : 0;
}

}  // namespace

// The result used whenever scoring is impossible. Its null similarity makes
// should_attempt_voice_rewrite answer false, so a missing score can neither start a rewrite nor
// keep the loop going.
Json neutral_voice_score() { return Json{{"drift_alert", false}, {"similarity_score", nullptr}}; }

// The single gate through which similarities are read. A non-object score, a missing or
// non-numeric field and a NaN or infinite number all become nullopt, so callers compare finite
// values only.
std::optional<double> similarity_of(const Json& score) {
  if (!score.is_object()) return std::nullopt;
  const auto found = score.find("similarity_score");
  if (found == score.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// True guarantees that similarity_of has a value, which apply_voice_rewrite_loop relies on when it
// dereferences it. The comparison is strict: a similarity equal to the threshold is left alone.
bool should_attempt_voice_rewrite(const Json& score) {
  const auto similarity = similarity_of(score);
  return similarity && *similarity < VOICE_REWRITE_THRESHOLD;
}

// An unknown similarity is not treated as low, and a value equal to the threshold is not below it.
bool similarity_below_warning_threshold(std::optional<double> similarity, double threshold) {
  return similarity && *similarity < threshold;
}

// Allows 1.5 tokens per code point, held between 4096 and 8192. A text of 2000 code points wants
// 3000 and gets 4096, one of 4000 gets 6000, and one of 6000 wants 9000 and gets 8192. Code points
// matter because a Chinese character takes several bytes in UTF-8.
int voice_rewrite_token_cap(std::string_view text) {
  const auto wanted =
      static_cast<long long>(static_cast<double>(text::code_point_length(text)) * 1.5);
  return static_cast<int>(std::clamp<long long>(wanted, 4096, 8192));
}

// Turns a model answer into replacement prose, or nullopt when it must not replace the chapter.
// Reasoning artifacts go first and whitespace second, so the later tests look at the first real
// character of the answer.
std::optional<std::string> usable_voice_rewrite(const std::string& answer,
                                                const std::string& current) {
  const std::string cleaned = text::strip(llm_json::strip_reasoning_artifacts(answer));
  // Has to precede the front() calls below, which are undefined on an empty string.
  if (cleaned.empty()) return std::nullopt;
  // A JSON object or list is data, not prose: taking it would replace the chapter.
  if ((cleaned.front() == '{' || cleaned.front() == '[') &&
      !nlohmann::json::parse(cleaned, nullptr, false).is_discarded()) {
    // Both conditions are needed: prose that merely opens with a bracket fails to parse as JSON
    // and is still accepted.
    return std::nullopt;
  }
  // Both sides are stripped, so an answer differing only in outer whitespace counts as unchanged
  // and does not use up a store and a new scoring.
  if (cleaned == text::strip(current)) return std::nullopt;
  return cleaned;
}

// Reads the leading integer and clamps it to 1..10: "8/10" gives 8, "0" gives 1 and "12" gives 10.
// Without a leading digit, as in "-3" or an empty answer, the result is the middle value 5.
int parse_legacy_tension(std::string_view answer) {
  std::size_t at = 0;
  while (at < answer.size() &&
         (answer[at] == ' ' || answer[at] == '\n' || answer[at] == '\t' || answer[at] == '\r')) {
    ++at;
  }
  long long value = 0;
  std::size_t digits = 0;
  // Six digits at most keeps the accumulation far from overflow; a longer number is clamped to 10
  // in any case.
  while (at < answer.size() && answer[at] >= '0' && answer[at] <= '9' && digits < 6) {
    value = value * 10 + (answer[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0) return 5;
  return static_cast<int>(std::clamp<long long>(value, 1, 10));
}

// Decides whether a diagnosis is due and words its reason. Volume ends are tested before the word
// interval, so when both apply the reason names the volume. With a volume {20, "A"} and 20
// completed chapters the result is true, whatever the word count.
std::pair<bool, std::string> macro_diagnosis_decision(
    const std::vector<std::pair<int, std::string>>& volumes, int completed_count, long long words,
    long long anchor) {
  // Equality, not "at least": a volume that ended earlier must not trigger again on each later
  // chapter.
  for (const auto& [chapter_end, label] : volumes) {
    if (chapter_end == completed_count) {
      return {true, "卷「" + label + "」完结（第" + std::to_string(completed_count) + "章）"};
    }
  }
  // Inclusive: with the last run at 80000 words, the next is due on reaching 80000 plus the
  // interval.
  if (words >= anchor + MACRO_DIAGNOSIS_WORD_INTERVAL) {
    return {true, "字数间隔（累计约" + std::to_string(words) + "字，距上次锚点≥" +
                      std::to_string(MACRO_DIAGNOSIS_WORD_INTERVAL / 10000) + "万字）"};
  }
  return {false, ""};
}

// Scores a text without submitting any background task. Blank text, a missing service, an
// exception or a non-object answer all give the neutral score, which also ends the rewrite loop if
// it happens between attempts.
Json score_voice_only(DaemonHost& host, const std::string& novel_id, int chapter_number,
                      const std::string& text) {
  const auto& service = host.dependencies().voice_drift_service;
  if (!service || text::is_blank(text)) return neutral_voice_score();
  try {
    Json score = service->score_chapter_async(novel_id, chapter_number, text, std::nullopt);
    return score.is_object() ? score : neutral_voice_score();
  } catch (const std::exception& error) {
    VLOG_WARN(checks_log(), "[{}] 文风预检失败，跳过自动修文：{}", novel_id, error.what());
    return neutral_voice_score();
  }
}

namespace {

Json voice_rewrite_variables(DaemonHost& host, const std::string& novel_id, int chapter_number,
                             const std::string& outline, const std::string& text, double similarity,
                             int attempt) {
  std::string anchors;
  if (const auto& builder = host.dependencies().context_builder) {
    try {
      anchors = text::strip(builder->build_voice_anchor_system_section(novel_id));
    } catch (const std::exception& error) {
      VLOG_DEBUG(checks_log(), "[{}] voice anchors 获取失败: {}", novel_id, error.what());
    }
  }
  std::string style;
  if (const auto& voice = host.dependencies().voice_drift_service) {
    try {
      const auto fingerprint = voice->voice_fingerprint(novel_id);
      if (fingerprint)
        style = text::strip(application::chapter_craft::build_style_summary(&*fingerprint));
    } catch (const std::exception& error) {
      VLOG_DEBUG(checks_log(), "[{}] style_summary 获取失败: {}", novel_id, error.what());
    }
  }
  const std::string trimmed_outline = text::strip(outline);
  return Json{{"style_fingerprint", style.empty() ? kNoStyleSummary : style},
              {"anchor_block", anchors.empty() ? kNoAnchors : anchors},
              {"chapter_number", std::to_string(chapter_number)},
              {"attempt", std::to_string(attempt)},
              {"similarity_score", fixed(similarity, 4)},
              {"threshold", fixed(VOICE_REWRITE_THRESHOLD, 2)},
              {"outline", trimmed_outline.empty() ? kNoOutline : trimmed_outline},
              {"content", text}};
}

// One rewrite request. Nullopt covers no model access, a failed call and an unusable answer alike;
// the caller stops on any of them.
std::optional<std::string> rewrite_chapter_for_voice(DaemonHost& host, const std::string& novel_id,
                                                     int chapter_number, const std::string& outline,
                                                     const std::string& text, double similarity,
                                                     int attempt) {
  // Either dependency is enough to go on; only when both are missing is there nothing to build an
  // invoker from.
  if (!host.dependencies().llm_service && !host.dependencies().helper_invoker_factory)
    return std::nullopt;
  try {
    application::ports::AutopilotHelperRequest request;
    request.novel_id = novel_id;
    request.stage = "audit";
    request.operation = "autopilot.voice.rewrite";
    request.node_key = "voice-rewrite";
    request.explicit_variables =
        voice_rewrite_variables(host, novel_id, chapter_number, outline, text, similarity, attempt);
    request.context = Json{{"novel_id", novel_id}, {"chapter_number", chapter_number}};
    request.metadata = Json{{"source", "daemon_host.voice_rewrite"}};
    request.config = Json{{"max_tokens", voice_rewrite_token_cap(text)}, {"temperature", 0.35}};
    return usable_voice_rewrite(host.get_or_create_autopilot_helper_invoker()->invoke_text(request),
                                text);
  } catch (const std::exception& error) {
    VLOG_WARN(checks_log(), "[{}] 文风定向修文失败（attempt={}）：{}", novel_id, attempt,
              error.what());
    return std::nullopt;
  }
}

}  // namespace

// Rewrites while the similarity stays under the threshold, up to the attempt limit, and returns
// the last accepted text with its score. Leaving early keeps the pair consistent, because both
// change only after a rewrite was taken over. Exceptions from the running check or from replacing
// the text are not caught here and reach the caller.
std::pair<std::string, Json> apply_voice_rewrite_loop(DaemonHost& host, domain::Novel& novel,
                                                      int chapter_number,
                                                      const std::string& outline, std::string text,
                                                      const Json& pre_score) {
  const std::string novel_id = novel.novel_id.value();
  Json score = pre_score.is_object() ? pre_score : neutral_voice_score();
  for (int attempt = 1; attempt <= VOICE_REWRITE_MAX_ATTEMPTS; ++attempt) {
    if (!should_attempt_voice_rewrite(score)) break;
    // Asked before each attempt, so a stop by the user prevents the next model call and leaves the
    // chapter as last stored.
    if (!host.is_still_running(novel)) {
      VLOG_INFO(checks_log(), "[{}] 用户已停止，终止文风修文", novel_id);
      break;
    }
    VLOG_WARN(checks_log(), "[{}] 章节 {} 文风偏离严重（similarity={}），开始第 {}/{} 次定向修文",
              novel_id, chapter_number, similarity_text(score), attempt,
              VOICE_REWRITE_MAX_ATTEMPTS);
    const auto rewritten = rewrite_chapter_for_voice(host, novel_id, chapter_number, outline, text,
                                                     *similarity_of(score), attempt);
    if (!rewritten) {
      VLOG_WARN(checks_log(), "[{}] 定向修文未产生有效变化，停止继续重试", novel_id);
      break;
    }
    // The replaced text stays restorable from the desk: it is kept with the
    // rewrite, or the rewrite is not stored.
    if (!host.replace_chapter_text_keeping_version(
            novel_id, chapter_number, text,
            Json{{"content", *rewritten},
                 {"word_count", text::code_point_length(text::strip(*rewritten))}})) {
      VLOG_WARN(checks_log(), "[{}] 章节 {} 修文未能连同原文版本入队，放弃本次修文", novel_id,
                chapter_number);
      break;
    }
    // Must follow the replacement above, which needs the old text to keep as a version.
    text = *rewritten;
    // Scored after the last attempt too, so the returned score describes the returned text and not
    // its predecessor.
    score = score_voice_only(host, novel_id, chapter_number, text);
    VLOG_INFO(checks_log(), "[{}] 第 {} 次定向修文后相似度={} drift_alert={}", novel_id, attempt,
              similarity_text(score), flag(score, "drift_alert"));
  }
  return {std::move(text), std::move(score)};
}

// Nullopt means "not scored" and is distinct from a middling 5. Texts under 200 code points are
// not sent at all, and of longer ones only the head goes into the prompt.
std::optional<int> score_legacy_tension(DaemonHost& host, const std::string& text) {
  if (text::code_point_length(text) < 200) return std::nullopt;
  try {
    application::ports::AutopilotHelperRequest request;
    // No novel id is passed in, so the request carries a shared placeholder id.
    request.novel_id = "global";
    request.stage = "audit";
    request.operation = "autopilot.tension.score";
    request.node_key = "tension-scoring";
    request.explicit_variables = Json{{"content", text::head(text, 500)}};
    request.metadata = Json{{"source", "daemon_host.tension_score"}};
    request.config = Json{{"max_tokens", 5}, {"temperature", 0.1}};
    const std::string answer = host.get_or_create_autopilot_helper_invoker()->invoke_text(request);
    // Only an answer that begins with its number scored the chapter.
    const std::string lead = text::strip(answer);
    // Keeps the parser's default of 5 from passing for a real score: "7分" yields 7, while "张力7"
    // yields nullopt.
    if (lead.empty() || lead[0] < '0' || lead[0] > '9') return std::nullopt;
    return parse_legacy_tension(lead);
  } catch (const std::exception& error) {
    VLOG_DEBUG(checks_log(), "旧式张力打分失败，本章不评分: {}", error.what());
    return std::nullopt;
  }
}

// Condenses a scan report to assessment, severity and at most three suggestions. Fields that are
// missing or of the wrong type become null rather than a made-up value, and a report that is no
// object gives null as a whole.
Json anti_ai_verdict(const Json& report) {
  if (!report.is_object()) return Json();
  const Json metrics = report.value("metrics", Json::object());
  Json suggestions = Json::array();
  const Json recommendations = report.value("recommendations", Json::array());
  if (recommendations.is_array()) {
    for (const Json& item : recommendations) {
      const std::string advice = text::strip(item.is_string() ? item.get<std::string>()
                                             : item.is_null() ? ""
                                                              : item.dump());
      // Null and blank entries are dropped here, as is a string holding just two quote characters.
      if (advice.empty() || advice == "\"\"") continue;
      suggestions.push_back(advice);
      // Counts kept entries only, so dropped ones do not use up a place.
      if (suggestions.size() == 3) break;
    }
  }
  const auto assessment = metrics.find("overall_assessment");
  const auto score = metrics.find("severity_score");
  return Json{
      {"assessment", assessment != metrics.end() && assessment->is_string() ? *assessment : Json()},
      {"severity_score", score != metrics.end() && score->is_number() ? *score : Json()},
      {"suggestions", std::move(suggestions)}};
}

// Hands back the scanner's full report, not the condensed verdict. Nullopt says that no report
// exists: no scanner is installed, it failed, or it returned something other than an object. A
// poor assessment is only logged here and does not stop the chapter.
std::optional<Json> run_anti_ai_audit(DaemonHost& host, const std::string& novel_id,
                                      int chapter_number, const std::string& text) {
  const auto& scan = host.dependencies().anti_ai_scan;
  if (!scan) return std::nullopt;
  try {
    std::optional<Json> report = scan(novel_id, chapter_number, text);
    if (!report || !report->is_object()) return std::nullopt;
    const Json metrics = report->value("metrics", Json::object());
    const std::string assessment = metrics.value("overall_assessment", std::string());
    VLOG_INFO(checks_log(),
              "[{}] 🛡️ Anti-AI 审计完成 ch={} score={} assessment={} hits={} critical={}",
              novel_id, chapter_number, metrics.value("severity_score", 0.0), assessment,
              metrics.value("total_hits", 0), metrics.value("critical_hits", 0));
    if (assessment == "中等" || assessment == "严重") {
      // Only what the scan really advised; without any, the log says so
      // rather than ending on an empty "建议：".
      std::vector<std::string> advice;
      for (const Json& item : anti_ai_verdict(*report)["suggestions"]) {
        if (advice.size() < 2) advice.push_back(item.get<std::string>());
      }
      const std::string advice_text =
          advice.empty() ? "扫描未给出具体建议，请对照命中的句段修改" : text::join(advice, "; ");
      VLOG_WARN(checks_log(),
                "[{}] 🛡️ 章节 {} AI味过重 (score={}, assessment={})，建议：{}",
                novel_id, chapter_number, metrics.value("severity_score", 0.0), assessment,
                advice_text);
    }
    return report;
  } catch (const std::exception& error) {
    VLOG_WARN(checks_log(), "[{}] Anti-AI 审计失败（不影响主流程）ch={}: {}", novel_id,
              chapter_number, error.what());
    return std::nullopt;
  }
}

// Queues voice analysis and extraction in the background, then scores the voice directly so that
// the caller has a score at once. The two halves are independent: a failed submission does not
// prevent the scoring.
Json fallback_auditing_tasks(DaemonHost& host, const domain::Novel& novel, int chapter_number,
                             const std::string& text) {
  const std::string novel_id = novel.novel_id.value();
  // static_cast performs no runtime check, so the dependency has to hold a BackgroundTaskService
  // or be null.
  if (auto* tasks = static_cast<runtime::BackgroundTaskService*>(
          host.dependencies().background_task_service.get())) {
    // Novel "n1" and chapter 7 give "n1-ch7".
    const std::string chapter_id = novel_id + "-ch" + std::to_string(chapter_number);
    const Json payload{{"content", text}, {"chapter_number", chapter_number}};
    // One try spans both submissions: if the first throws, the second is not made.
    try {
      tasks->submit_task(runtime::TaskType::kVoiceAnalysis, novel_id, chapter_id, payload);
      tasks->submit_task(runtime::TaskType::kExtractBundle, novel_id, chapter_id, payload);
    } catch (const std::exception& error) {
      VLOG_WARN(checks_log(), "[{}] 后台审计任务提交失败（不影响主流程）: {}", novel_id,
                error.what());
    }
  }
  const auto& voice = host.dependencies().voice_drift_service;
  if (voice && !text.empty()) {
    try {
      Json score = voice->score_chapter(novel_id, chapter_number, text, std::nullopt);
      if (score.is_object()) return score;
    } catch (const std::exception& error) {
      VLOG_WARN(checks_log(), "文风检测失败（跳过）：{}", error.what());
    }
  }
  return neutral_voice_score();
}

// Best effort: a missing extractor or an exception is logged, and the caller learns nothing of it
// through a return value.
void extract_chapter_bridge(DaemonHost& host, const std::string& novel_id, int chapter_number,
                            const std::string& text) {
  const auto& extractor = host.dependencies().chapter_bridge_extractor;
  if (!extractor) {
    VLOG_DEBUG(checks_log(), "[{}] 桥段服务未安装，跳过桥段提取 ch={}", novel_id, chapter_number);
    return;
  }
  try {
    extractor(novel_id, chapter_number, text);
  } catch (const std::exception& error) {
    VLOG_WARN(checks_log(), "[{}] 桥段提取失败（不影响主流程）ch={}: {}", novel_id, chapter_number,
              error.what());
  }
}

// Gathers volume ends, words and the last anchor, then runs the diagnosis if the decision says so.
// A caller that already holds the story tree or the character total passes it in and spares the
// matching read.
void auto_trigger_macro_diagnosis(DaemonHost& host, const domain::Novel& novel, int completed_count,
                                  const std::vector<domain::StoryNode>* story_tree,
                                  std::optional<long long> completed_characters) {
  const std::string novel_id = novel.novel_id.value();
  try {
    std::vector<std::pair<int, std::string>> volumes;
    const auto collect = [&volumes](const std::vector<domain::StoryNode>& nodes) {
      for (const domain::StoryNode& node : nodes) {
        // A volume without an end chapter cannot match a completed count, so it is left out.
        if (node.node_type != domain::NodeType::kVolume || !node.chapter_end) continue;
        volumes.emplace_back(*node.chapter_end,
                             node.title.empty() ? std::to_string(node.number) : node.title);
      }
    };
    // Any tree passed in wins, even an empty one; the repository is read only for a null pointer.
    if (story_tree != nullptr) {
      collect(*story_tree);
    } else if (const auto& nodes = host.dependencies().story_node_repo) {
      // Its own try, so that a failed structure read loses only the volume trigger and the word
      // interval is still checked.
      try {
        collect(nodes->get_structure_nodes(novel_id));
      } catch (const std::exception& error) {
        VLOG_DEBUG(checks_log(), "[{}] 宏观诊断卷检测跳过: {}", novel_id, error.what());
      }
    }
    const long long words =
        completed_characters ? *completed_characters : completed_words(host, novel_id);
    const auto [run, reason] = macro_diagnosis_decision(volumes, completed_count, words,
                                                        macro_word_anchor(host, novel_id));
    if (!run) return;
    const auto& runner = host.dependencies().macro_diagnosis_runner;
    // Looked up only once a run is due, so a missing runner does not log a warning after each
    // chapter.
    if (!runner) {
      VLOG_WARN(checks_log(), "[{}] 宏观诊断服务未安装，跳过自动诊断：{}", novel_id, reason);
      return;
    }
    VLOG_INFO(checks_log(), "[{}] 自动触发宏观诊断：{}", novel_id, reason);
    runner(novel_id, words, reason);
  } catch (const std::exception& error) {
    VLOG_WARN(checks_log(), "[{}] 自动触发宏观诊断失败: {}", novel_id, error.what());
  }
}

}  // namespace vellumor::engine::autopilot
