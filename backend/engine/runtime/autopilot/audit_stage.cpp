/*
 * Audits the latest completed chapter of a novel and decides whether the autopilot writes on,
 * waits for review or finishes the book. Control runs from a language check through voice scoring
 * and rewriting, two AI invocations, the after-chapter digest, tension and an anti-AI scan to the
 * chapter-end gate, then stores the record and does the summary work. Steps after the rewrite use
 * the text it returned, which may differ from the stored one. Progress is kept both on the novel
 * object and in the host's shared state. The audit can return early when the book is stopped or an
 * invocation waits for the author; results parked with the host let a later pass pick up from
 * there.
 */
#include "engine/runtime/autopilot/audit_stage.h"
#include "engine/runtime/autopilot/stage_failure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ports/analysis_services.h"
#include "common/ids/ids.h"
#include "common/json/json_fields.h"
#include "common/text/chinese_share.h"
#include "common/text/code_points.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "domain/structure/story_node_repository.h"
#include "engine/runtime/autopilot/autopilot_checks.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/invocation_gate.h"
#include "engine/runtime/autopilot/timed_call.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::autopilot {

namespace {

using Json = nlohmann::ordered_json;
using domain::AutopilotStatus;
using domain::NovelStage;

// These are limits in seconds for call_with_timeout. Each caller also passes the value to use
// instead: a neutral voice score, the default flags, or null for tension.
constexpr double kVoiceCheckSeconds = 180.0;
constexpr double kAftermathSeconds = 300.0;
constexpr double kTensionSeconds = 60.0;

auto audit_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// One of the two AI invocations of an audit.
struct AuditInvocation {
  const char* operation;
  const char* node_key;
  const char* continuation;
  // This key of the shared record holds the chapter number the parked payload belongs to. It is
  // compared before the payload is taken, so a result for one chapter is not used for another.
  const char* chapter_key;
  const char* payload_key;
  const char* waiting_what;  // what waits in the panel, for the log
};

const AuditInvocation kChapterAudit{"autopilot.chapter.audit",
                                    "anti-ai-chapter-audit",
                                    "autopilot_audit",
                                    "autopilot_pending_audit_chapter_number",
                                    "autopilot_pending_audit_report",
                                    "审计报告"};
const AuditInvocation kAftermathExtract{
    "autopilot.chapter.aftermath",         "chapter-aftermath",
    "autopilot_after_chapter_extract",     "autopilot_pending_aftermath_chapter_number",
    "autopilot_pending_aftermath_payload", "章后抽取"};

// A value of another type, such as 1, "true" or null, yields the fallback instead of being
// converted or throwing. So does a map that is not an object, where find returns end.
bool flag_or(const Json& map, const char* key, bool fallback) {
  const auto found = map.find(key);
  return found != map.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// gmtime_r fills the local struct instead of the buffer gmtime shares between threads. The offset
// is a literal, which is right because the broken-down time is already UTC.
std::string utc_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return buffer;
}

void write_invocation_input(const std::string& novel_id, int chapter_number,
                            const std::string& text, const char* node_key) {
  // The text is filed under a key made of novel and chapter, for example
  // "novel_id:abc|chapter_number:7", so a repeated pass over the same chapter writes to the same
  // key.
  write_hub_input(
      HubInput{"chapter.prose.draft", text,
               "novel_id:" + novel_id + "|chapter_number:" + std::to_string(chapter_number),
               node_key, "string", "chapter", "audit", "chapter.prose.draft"});
}

// The parked payload for this chapter, taken and its hand-over cleared; a
// payload parked for another chapter is left alone.
std::optional<Json> consume_pending_payload(DaemonHost& host, const std::string& novel_id,
                                            int chapter_number, const AuditInvocation& invocation) {
  const Json record = host.shared_record(novel_id);
  const auto number = record.find(invocation.chapter_key);
  const auto payload = record.find(invocation.payload_key);
  // The chapter number is compared as text, so the match does not depend on the JSON type it was
  // stored with.
  if (number == record.end() || json_fields::value_text(*number) != std::to_string(chapter_number))
    return std::nullopt;
  // When the number matches but the payload is not an object, nothing is cleared and the gate goes
  // on as if no result were parked.
  if (payload == record.end() || !payload->is_object()) return std::nullopt;
  Json report = *payload;
  // The payload and the session fields are cleared in one update. Were requires_ai_review and the
  // session id left behind, the audit's next invocation gate would take the finished session for
  // one still waiting and pause the book again.
  host.update_shared_state(novel_id, Json{{invocation.chapter_key, nullptr},
                                          {invocation.payload_key, nullptr},
                                          {"requires_ai_review", false},
                                          {"active_invocation_session_id", ""},
                                          {"active_invocation_operation", ""},
                                          {"active_invocation_node_key", ""},
                                          {"active_invocation_policy", ""},
                                          {"active_invocation_status", "completed"},
                                          {"has_active_invocation", false},
                                          {"autopilot_pause_reason", ""}});
  return report;
}

pipeline::AutopilotInvocationOutcome request_invocation(DaemonHost& host,
                                                        const domain::Novel& novel,
                                                        int chapter_number,
                                                        const AuditInvocation& invocation,
                                                        const std::string& text) {
  const std::string novel_id = novel.novel_id.value();
  // The contract for this operation and node is ensured before the request that refers to both.
  application::invocation::ensure_invocation_contract(invocation.operation, invocation.node_key);
  const Json context{{"novel_id", novel_id}, {"chapter_number", chapter_number}};
  pipeline::AutopilotInvocationIntent intent;
  intent.novel_id = novel_id;
  intent.stage = "audit";
  intent.operation = invocation.operation;
  intent.node_key = invocation.node_key;
  intent.context = context;
  intent.explicit_variables = Json{{"content", text}};
  intent.continuation_handler_key = invocation.continuation;
  // The novel's auto-approve setting enters here. The resulting policy is passed as a hint, and
  // whether the book has to stop is judged afterwards from the outcome's status.
  intent.policy_hint = application::invocation::resolve_autopilot_policy(
      invocation.operation, invocation.node_key,
      application::invocation::AutopilotPolicyNovel{novel.auto_approve_mode}, std::nullopt,
      context);
  intent.metadata = Json{{"source", "audit_delegate"}};
  return host.get_or_create_autopilot_orchestrator()->request(intent);
}

// The gate of one invocation: the parked or committed result, or nullopt
// when the book now waits in the AI request panel (already paused).
std::optional<Json> invocation_gate(DaemonHost& host, domain::Novel& novel, int chapter_number,
                                    const AuditInvocation& invocation, const std::string& text) {
  const std::string novel_id = novel.novel_id.value();
  write_invocation_input(novel_id, chapter_number, text, invocation.node_key);
  // Parked results are looked for first. After the author has dealt with the panel, this is how
  // the next pass gets past the gate without issuing a second request.
  if (auto parked = consume_pending_payload(host, novel_id, chapter_number, invocation))
    return parked;
  const Json record = host.shared_record(novel_id);
  const std::string waiting =
      json_fields::value_text(record.value("active_invocation_session_id", Json(nullptr)));
  // Both the flag and a session id are needed to count as waiting; a flag with an empty id falls
  // through to a new request. An existing session pauses the book again instead of starting a
  // duplicate.
  if (flag_or(record, "requires_ai_review", false) && !waiting.empty()) {
    VLOG_INFO(audit_log(), "[{}] {}已有待处理 invocation session={}，等待面板处理", novel_id,
              invocation.waiting_what, waiting);
    pause_book(host, novel, waiting);
    return std::nullopt;
  }
  const pipeline::AutopilotInvocationOutcome outcome =
      request_invocation(host, novel, chapter_number, invocation, text);
  raise_if_call_failed(outcome);
  if (stops_for_author(outcome.status)) {
    pause_for_invocation(host, novel, outcome);
    return std::nullopt;
  }
  // The result may be an empty object, which still means "go on". Callers must test the optional
  // for a pause and not the object for emptiness.
  return commit_continuation(outcome.payload);
}

// The progress name goes to the novel and to shared state together so the two agree. An
// audit_progress already among the fields is overwritten.
void set_progress(DaemonHost& host, domain::Novel& novel, const char* progress, Json fields) {
  novel.audit_progress = progress;
  fields["audit_progress"] = progress;
  host.update_shared_state(novel.novel_id.value(), std::move(fields));
}

// These values stand in when the pipeline times out or returns something other than an object.
// Because narrative_sync_ok is false, a timeout later counts as a hard failure at the chapter-end
// gate.
Json after_chapter_defaults() {
  return Json{{"drift_alert", false},       {"similarity_score", nullptr},
              {"narrative_sync_ok", false}, {"vector_stored", false},
              {"foreshadow_stored", false}, {"triples_extracted", false}};
}

// The drift result of the after-chapter step: the writer's own result when
// it is for this very text, else the after-chapter pipeline, else the
// fall-back tasks.
Json aftermath_result(DaemonHost& host, domain::Novel& novel, int chapter_number,
                      const std::string& text, const std::optional<Json>& reusable,
                      const Json& pre_score) {
  const std::string novel_id = novel.novel_id.value();
  // The beats the writer left for this chapter go with it to the pipeline,
  // once: the entry is taken out whichever road the audit takes.
  std::optional<Json> micro_beats;
  auto& pending_beats = host.pending_chapter_micro_beats();
  if (const auto found = pending_beats.find({novel_id, chapter_number});
      found != pending_beats.end()) {
    micro_beats = std::move(found->second);
    pending_beats.erase(found);
  }
  // The writer's digest is reused, but this audit's voice score takes precedence over the one
  // inside it.
  if (reusable) {
    Json drift = *reusable;
    // Similarity and alert are replaced as a pair, so the alert belongs to the similarity shown
    // next to it.
    if (similarity_of(pre_score)) {
      drift["similarity_score"] = pre_score["similarity_score"];
      drift["drift_alert"] = flag_or(pre_score, "drift_alert", false);
    } else if (pre_score.is_object() && pre_score.contains("drift_alert")) {
      // With no similarity in the new score, the writer's similarity stays and just the alert is
      // updated. If the new alert is not a boolean, the writer's own alert is kept, or false if it
      // has none.
      drift["drift_alert"] =
          flag_or(pre_score, "drift_alert", flag_or(drift, "drift_alert", false));
    }
    // audit_tension reads this mark to tell the writer's result from a fresh one and to avoid
    // asking for the tension twice.
    drift["reused"] = true;
    VLOG_INFO(audit_log(), "[{}] 章后管线复用 StoryPipeline 第 8 步结果：第{}章", novel_id,
              chapter_number);
    return drift;
  }
  if (const auto& aftermath = host.dependencies().aftermath_pipeline) {
    Json drift = call_with_timeout(
        &host, novel_id, "aftermath_pipeline", kAftermathSeconds, after_chapter_defaults(), [&] {
          return aftermath->run_after_chapter_saved(novel_id, chapter_number, text,
                                                    micro_beats ? &*micro_beats : nullptr);
        });
    // Later steps look up keys in this value and call value() on it, which throws on anything but
    // an object, so a malformed result is swapped for the defaults.
    if (!drift.is_object()) drift = after_chapter_defaults();
    VLOG_INFO(audit_log(), "[{}] 章后管线完成: 相似度={}, drift_alert={}", novel_id,
              drift.value("similarity_score", Json(nullptr)).dump(),
              flag_or(drift, "drift_alert", false));
    return drift;
  }
  return fallback_auditing_tasks(host, novel, chapter_number, text);
}

// The chapter's tension 0..100, or nullopt when nothing scored it: a failed
// or timed-out scoring is no middle value.
std::optional<int> audit_tension(DaemonHost& host, const std::string& novel_id, int chapter_number,
                                 const Json& drift, const std::string& text) {
  // The sources are tried in order: the digest's composite score, then a fresh legacy score. A
  // composite of zero or less counts as not scored and moves on to the next source.
  const auto composite = drift.find("tension_composite");
  if (composite != drift.end() && composite->is_number() && composite->get<double>() > 0) {
    // The value is capped first and then truncated: 73.9 gives 73 and 140 gives 100. A small
    // positive score such as 0.4 gives 0, which is still a score and not the unscored case.
    const int tension = static_cast<int>(std::trunc(std::min(100.0, composite->get<double>())));
    VLOG_INFO(audit_log(), "[{}] 章节 {} 多维张力值：{}/100", novel_id, chapter_number, tension);
    return tension;
  }
  // The writer's own result for this very text: it asked the model for the
  // tension already, and the same text would only be paid for twice.
  if (flag_or(drift, "reused", false) && flag_or(drift, "tension_asked", false)) {
    VLOG_INFO(audit_log(), "[{}] 章节 {} 张力未评分（写作时已评估，未得出结果），不写入张力值",
              novel_id, chapter_number);
    return std::nullopt;
  }
  // Null stands both for a timeout and for a scoring without result, so the single integer check
  // below covers both.
  const Json score =
      call_with_timeout(&host, novel_id, "tension_scoring", kTensionSeconds, Json(nullptr), [&] {
        const auto legacy = score_legacy_tension(host, text);
        return legacy ? Json(*legacy) : Json(nullptr);
      });
  if (!score.is_number_integer()) {
    VLOG_INFO(audit_log(), "[{}] 章节 {} 张力未评分（评分未得出结果），不写入张力值", novel_id,
              chapter_number);
    return std::nullopt;
  }
  const int legacy = score.get<int>();
  VLOG_INFO(audit_log(), "[{}] 章节 {} 旧式张力值：{}/10 → {}/100", novel_id, chapter_number,
            legacy, legacy * 10);
  // The legacy scale is a tenth of the composite one, so a legacy 7 is reported as 70.
  return legacy * 10;
}

}  // namespace

// The gate depends on its input alone. Hard and severe findings are reported even when the gate
// stays closed, so the caller can log and publish them.
ChapterEndGate chapter_end_gate(const ChapterEndGateInput& input) {
  ChapterEndGate gate;
  // A drift alert alone is not a hard voice failure; this chapter's similarity must also be below
  // the warning threshold.
  gate.hard_voice = input.drift_alert && similarity_below_warning_threshold(input.similarity);
  gate.hard_fail = !input.narrative_sync_ok || gate.hard_voice;
  // A missing assessment compares unequal to the text, so a scan that gave no result does not
  // count as severe.
  gate.anti_ai_severe = input.anti_ai_assessment == std::optional<std::string>("严重");
  // Auto-approve closes the gate whatever the other switches say. Otherwise one reason is enough:
  // with audit_pause_on_hard_fail on and the narrative sync failed, the gate opens even if pausing
  // after each chapter is off.
  gate.open =
      !input.auto_approve_mode &&
      (input.pause_after_each_chapter_audit || (input.audit_pause_on_hard_fail && gate.hard_fail) ||
       (input.audit_pause_on_anti_ai_severe && gate.anti_ai_severe));
  return gate;
}

AftermathReuse aftermath_reuse(const std::optional<Json>& pending, bool text_changed,
                               const std::string& stored_digest) {
  // The digest is that of the stored text before any voice rewrite, so it shows whether the writer
  // digested this very text. A pending result without a digest yields null, which does not equal a
  // string.
  const bool same_text = pending && pending->is_object() &&
                         pending->value("content_sha256", Json(nullptr)) == Json(stored_digest);
  // A matching digest is not enough once the rewrite has changed the text. Changed text means
  // rebuild; unchanged text with no matching result means calibrate.
  if (same_text && !text_changed) return AftermathReuse::kReuse;
  return text_changed ? AftermathReuse::kRebuild : AftermathReuse::kCalibrate;
}

// The continuation sits at commit, result, continuation. A level that is missing or not an object
// yields an empty object, so callers need not check for null.
Json commit_continuation(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  const auto commit = payload.find("commit");
  if (commit == payload.end() || !commit->is_object()) return Json::object();
  const auto result = commit->find("result");
  if (result == commit->end() || !result->is_object()) return Json::object();
  const auto continuation = result->find("continuation");
  if (continuation == result->end() || !continuation->is_object()) return Json::object();
  return *continuation;
}

void run_chapter_audit(DaemonHost& host, domain::Novel& novel) {
  auto log = audit_log();
  const std::string novel_id = novel.novel_id.value();
  if (!host.is_still_running(novel)) return;

  // 1. The chapter: the latest completed one.
  const auto latest = host.latest_completed_chapter_number(novel_id);
  std::optional<std::string> stored_text;
  if (latest && *latest > 0)
    stored_text = host.get_existing_chapter_content(novel_id, static_cast<int>(*latest));
  if (!latest || *latest <= 0 || !stored_text) {
    // With no completed chapter, or none whose text can be read, there is nothing to audit, so the
    // book goes back to writing with its progress fields cleared.
    novel.current_stage = NovelStage::kWriting;
    novel.audit_progress.reset();
    host.update_shared_state(novel_id, Json{{"current_stage", "writing"},
                                            {"audit_progress", nullptr},
                                            {"writing_substep", ""},
                                            {"writing_substep_label", ""}});
    return;
  }
  const int chapter = static_cast<int>(*latest);
  const std::string stored = *stored_text;
  // A chapter a model wrote in another language is no chapter of this book:
  // the audit fails it, and the failure rule suspends the book after three.
  // It was never accepted: its text goes to the chapter's history drafts and
  // the chapter, empty, stays the autopilot's to write again, as the step
  // that failed is the writing. Left completed it read as accepted and as
  // the author's own, and, emptied, it was passed over for good.
  if (const auto share = text::chinese_share(stored); share && *share < text::kMostlyChineseShare) {
    VLOG_WARN(log, "[{}] 章节 {} 正文中文占比 {:.2f}，审计不通过，退回待重写", novel_id, *latest,
              *share);
    const std::string warning =
        text::not_chinese_warning("第 " + std::to_string(chapter) + " 章正文", *share);
    // The stored text is handed over along with the new fields. If the host answers false, the
    // exception is thrown before the novel's stage and beats are touched, and its message asks the
    // author to delete or rewrite the chapter.
    if (!host.replace_chapter_text_keeping_version(
            novel_id, chapter, stored,
            Json{
                {"content", ""}, {"status", "draft"}, {"word_count", 0}, {"autopilot_draft", 1}})) {
      throw StageFailure(warning +
                         "；请在「模型设置」中换用能写中文的模型，删去或重写本章后点「重试」");
    }
    // The stage and beats are reset before the throw, because the exception skips the rest of the
    // audit and a retry has to begin with writing. The beat index returns to 0 so the chapter is
    // written from its start.
    novel.current_stage = NovelStage::kWriting;
    novel.current_beat_index = 0;
    novel.beats_completed = false;
    host.update_shared_state(novel_id, Json{{"current_stage", "writing"},
                                            {"current_beat_index", 0},
                                            {"writing_substep", ""},
                                            {"writing_substep_label", ""},
                                            {kRejectedChapterKey, chapter}});
    throw StageFailure(warning +
                       "，未收稿：这一版已存入本章「历史草稿」，本章留空待重写；请在「模型设置」中"
                       "换用能写中文的模型后点"
                       "「重试」，自动驾驶会重写本章（也可自己写好本章，它便不再被改动）");
  }
  // The chapter has passed the language check, so a rejection mark left by an earlier attempt is
  // removed. The test for null avoids a shared-state write in the ordinary case.
  if (const Json record = host.shared_record(novel_id);
      record.contains(kRejectedChapterKey) && !record[kRejectedChapterKey].is_null()) {
    host.update_shared_state(novel_id, Json{{kRejectedChapterKey, nullptr}});
  }
  // The digest is taken before the voice rewrite because it is compared with the content_sha256 of
  // the writer's pending result.
  const std::string stored_digest = ids::sha256_hex(stored);
  host.sync_novel_current_act_from_chapter_number(novel, chapter);
  host.cache_stats_to_shared_memory(novel);
  host.publish_audit_event(
      novel_id, "audit_start",
      Json{{"chapter_number", chapter}, {"word_count", text::code_point_length(stored)}});

  // 2. Voice pre-check and the bounded rewrite loop.
  set_progress(host, novel, "voice_check",
               Json{{"current_stage", "auditing"},
                    {"last_chapter_number", chapter},
                    {"writing_substep", "audit_voice_check"},
                    {"writing_substep_label", "文风预检"}});
  host.publish_audit_event(novel_id, "audit_voice_check", Json{{"chapter_number", chapter}});
  // If scoring exceeds its limit, the audit goes on with the neutral score instead of failing.
  const Json pre_score =
      call_with_timeout(&host, novel_id, "voice_check", kVoiceCheckSeconds, neutral_voice_score(),
                        [&] { return score_voice_only(host, novel_id, chapter, stored); });
  auto [text, voice_score] = apply_voice_rewrite_loop(host, novel, chapter, "", stored, pre_score);
  // The texts themselves are compared, so a rewrite loop that ends with the stored wording counts
  // as no change and still allows reuse.
  const bool changed = text != stored;
  host.publish_audit_event(
      novel_id, "audit_voice_result",
      Json{{"similarity_score", voice_score.value("similarity_score", Json(nullptr))},
           {"drift_alert", flag_or(voice_score, "drift_alert", false)}});

  // 3. The chapter audit invocation.
  const auto report = invocation_gate(host, novel, chapter, kChapterAudit, text);
  // The gate has already paused the book, so nothing is saved here. The next pass starts from the
  // top and takes the parked report at this gate.
  if (!report) return;
  if (!report->empty()) {
    // The dotted key is preferred, then the plain one, then an empty list. The flags are just
    // counted for the log and do not influence the chapter-end gate.
    const Json flags =
        report->value("chapter.audit.risk_flags", report->value("risk_flags", Json::array()));
    VLOG_INFO(log, "[{}] 审计 Invocation 已提交 chapter={} risk_flags={}", novel_id, chapter,
              flags.is_array() ? flags.size() : 0);
  }

  // 4. The after-chapter work: reuse, rebuild or calibrate.
  novel.audit_progress = "aftermath_pipeline";
  // The writer's result stays with the host until this audit is stored: a
  // pass that fails or pauses on the way is run again, and its next pass
  // would otherwise digest the very text the writer digested once more
  // (every model call of the pipeline again).
  std::optional<Json> pending;
  auto& pending_map = host.pending_story_pipeline_aftermath();
  if (const auto found = pending_map.find({novel_id, chapter}); found != pending_map.end())
    pending = found->second;
  // For example, a pending result with a matching digest is reused if the voice loop left the text
  // alone; after a rewrite the same result leads to a rebuild.
  const AftermathReuse treatment = aftermath_reuse(pending, changed, stored_digest);
  const bool reuse = treatment == AftermathReuse::kReuse;
  const bool rebuilt = treatment == AftermathReuse::kRebuild;
  host.update_shared_state(novel_id, Json{{"audit_progress", "aftermath_pipeline"},
                                          {"writing_substep", "audit_aftermath"},
                                          {"writing_substep_label", reuse     ? "结果复用"
                                                                    : rebuilt ? "章后重建"
                                                                              : "章后校准"},
                                          {"audit_aftermath_reused", reuse},
                                          {"audit_aftermath_rebuilt", rebuilt}});
  host.publish_audit_event(
      novel_id, "audit_aftermath",
      Json{{"chapter_number", chapter}, {"reused", reuse}, {"rebuilt", rebuilt}});
  // The payload of this invocation is not used further; what matters is whether the book has to
  // wait for the author.
  if (!invocation_gate(host, novel, chapter, kAftermathExtract, text)) return;
  // Without reuse the pending result is withheld, so rebuild and calibrate both run the pipeline
  // afresh on the current text. The two differ in the labels and flags published above, not in the
  // work done.
  Json drift =
      aftermath_result(host, novel, chapter, text, reuse ? pending : std::nullopt, voice_score);

  // A stop during the long digest ends the audit here. The writer's pending result has not been
  // erased yet, so a later pass can still reuse it.
  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 用户已停止（章后管线完成后），跳过张力打分", novel_id);
    return;
  }

  // 5. Tension.
  set_progress(host, novel, "tension_scoring",
               Json{{"writing_substep", "audit_tension"}, {"writing_substep_label", "张力打分"}});
  host.publish_audit_event(novel_id, "audit_tension", Json{{"chapter_number", chapter}});
  const std::optional<int> scored = audit_tension(host, novel_id, chapter, drift, text);
  // Unscored is kept as the unscored mark, never as the last chapter's value
  // or a made-up middle one; the chapter row keeps what it had.
  const int tension = scored.value_or(-1);
  novel.last_chapter_tension = tension;
  host.update_shared_state(novel_id, Json{{"last_chapter_tension", tension}});
  if (scored) {
    try {
      // Writing the score to the chapter row is best effort: a failure is logged and the audit
      // goes on, as shared state already holds the value.
      host.save_chapter_ephemeral(novel_id, chapter, Json{{"tension_score", *scored}});
    } catch (const std::exception& error) {
      VLOG_DEBUG(log, "[{}] 张力同步 chapters 表失败（非致命）: {}", novel_id, error.what());
    }
    VLOG_INFO(log, "[{}] 章节 {} 张力值：{}/100（共享内存 + 章节表已对齐）", novel_id, chapter,
              *scored);
  }
  // An unscored chapter is published as null, whereas the novel and shared state carry -1.
  host.publish_audit_event(
      novel_id, "audit_tension_result",
      Json{{"tension", scored ? Json(*scored) : Json(nullptr)}, {"chapter_number", chapter}});

  // 6. The audit snapshot.
  const bool repeated_drift =
      novel.last_audit_chapter_number == chapter && novel.last_audit_drift_alert;
  const std::optional<double> similarity = similarity_of(drift);
  // These assignments overwrite what repeated_drift was computed from, so that comparison with the
  // previous audit has to stay above them.
  novel.last_audit_chapter_number = chapter;
  novel.last_audit_similarity = similarity;
  novel.last_audit_drift_alert = flag_or(drift, "drift_alert", false);
  // A sync that ran but whose extraction gave nothing readable did not
  // synchronise the chapter: the gate treats it as the failure it is.
  const bool bundle_extracted = flag_or(drift, "bundle_extracted", true);
  // Absent flags count as success here, so a digest that does not report on extraction is not
  // punished for it. A sync reporting true with bundle_extracted false still ends as false.
  novel.last_audit_narrative_ok = flag_or(drift, "narrative_sync_ok", true) && bundle_extracted;
  if (!bundle_extracted) {
    VLOG_WARN(
        log,
        "[{}] "
        "第{}章叙事提取失败：模型的回答里没有可读的结构化结果，本章摘要、伏笔、时间线未写入叙事层；"
        "请检查模型设置后重新保存本章，章后分析会重跑",
        novel_id, chapter);
  }
  // The storage flags default the other way: if the digest does not mention a store, it is
  // recorded as not done.
  novel.last_audit_vector_stored = flag_or(drift, "vector_stored", false);
  novel.last_audit_foreshadow_stored = flag_or(drift, "foreshadow_stored", false);
  novel.last_audit_triples_extracted = flag_or(drift, "triples_extracted", false);
  novel.last_audit_at = utc_now_iso();

  // 7. Voice verdict: the chapter is kept whatever it says.
  const bool drift_too_high = novel.last_audit_drift_alert;
  // The branches below only choose a log message. Whether voice drift stops the book is decided by
  // the gate in step 8, which applies the same threshold.
  const bool below_warning = similarity_below_warning_threshold(similarity);
  if (similarity)
    VLOG_INFO(log, "[{}] 文风相似度：{}，告警：{}", novel_id, *similarity, drift_too_high);
  if (drift_too_high && below_warning) {
    VLOG_WARN(log, "[{}] 章节 {} 文风仍偏离，但已完成有限次定向修正，保留本章继续推进", novel_id,
              chapter);
  } else if (drift_too_high && repeated_drift) {
    VLOG_WARN(log, "[{}] 同章文风告警持续存在，但已从删除回滚切换为保留并继续", novel_id);
  } else if (drift_too_high) {
    VLOG_INFO(log, "[{}] 文风告警来自历史窗口，当前章节相似度未低于阈值，保留本章", novel_id);
  }

  // This is the last stop check before the record is stored. From here the audit runs on through
  // the gate, the save and the bridge before it looks again.
  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 用户已停止（张力打分完成后），跳过落库", novel_id);
    return;
  }

  // 8. Anti-AI scan and the chapter-end gate.
  const auto anti_ai = run_anti_ai_audit(host, novel_id, chapter, text);
  // The assessment stays null when the scan gave no result or its verdict is not text, and the
  // gate then treats it as not severe.
  Json assessment = nullptr;
  if (anti_ai) {
    const Json metrics = anti_ai->value("metrics", Json::object());
    if (metrics.contains("overall_assessment") && metrics["overall_assessment"].is_string()) {
      assessment = metrics["overall_assessment"];
    }
  }
  const auto& prefs = novel.generation_prefs;
  // The input is filled by position and opens with a run of switches, so the values must keep the
  // field order of ChapterEndGateInput; two swapped booleans would still compile.
  const ChapterEndGate gate = chapter_end_gate(ChapterEndGateInput{
      novel.auto_approve_mode, prefs.pause_after_each_chapter_audit, prefs.audit_pause_on_hard_fail,
      prefs.audit_pause_on_anti_ai_severe, novel.last_audit_narrative_ok, drift_too_high,
      similarity,
      assessment.is_string() ? std::optional<std::string>(assessment.get<std::string>())
                             : std::nullopt});
  const bool narrative_ok = novel.last_audit_narrative_ok;
  const bool hard_voice = gate.hard_voice;
  const bool hard_fail = gate.hard_fail;
  const bool per_chapter = prefs.pause_after_each_chapter_audit;
  // These two repeat conditions from the gate so the log can say which switch stopped the book.
  const bool hard_switch = prefs.audit_pause_on_hard_fail && hard_fail;
  const bool severe_switch = prefs.audit_pause_on_anti_ai_severe && gate.anti_ai_severe;
  const bool gate_open = gate.open;

  // The novel is readied for its next chapter before the stage is chosen, so the reset holds
  // whether the book pauses, goes on or ends.
  novel.audit_progress.reset();
  novel.current_beat_index = 0;
  novel.beats_completed = false;

  // 9. Book completion and the next stage. The book is done when the target
  // number of chapters hold text (the author's own drafts among them), not
  // when the planned rows of an act are filled.
  const std::optional<persistence::ChapterStats> read_stats =
      host.read_chapter_stats_ephemeral(novel_id);
  // If the statistics cannot be read, the count of completed chapters stands in for the count of
  // chapters that hold text.
  const long long completed =
      read_stats ? read_stats->manuscript_chapters : host.count_completed_chapters(novel_id);
  const bool book_done = completed >= novel.target_chapters;
  // An open gate takes precedence over completion. At 100 of 100 chapters with the gate open, the
  // book waits for review and its autopilot status is left as it was; with the gate closed it is
  // stopped and marked completed.
  if (gate_open) {
    novel.current_stage = NovelStage::kPausedForReview;
    VLOG_INFO(log,
              "[{}] 章末审阅闸门：进入 "
              "paused_for_review（每章一停={}，硬伤停机={}，Anti-AI严重={}；narrative_ok={} "
              "hard_voice={} assessment={}）",
              novel_id, per_chapter, hard_switch, severe_switch, narrative_ok, hard_voice,
              assessment.is_null() ? "None" : assessment.get<std::string>());
  } else {
    novel.current_stage = NovelStage::kWriting;
  }
  if (book_done && !gate_open) {
    novel.autopilot_status = AutopilotStatus::kStopped;
    novel.current_stage = NovelStage::kCompleted;
    VLOG_INFO(log, "[{}] 全书完成，共 {} 章", novel_id, completed);
  } else if (book_done) {
    VLOG_INFO(log, "[{}] 全书已完成 {} 章，但章末闸门打开：保持待审阅，恢复后继续结束流程",
              novel_id, completed);
  }
  host.publish_audit_event(
      novel_id, "audit_complete",
      Json{{"chapter_number", chapter},
           {"tension", scored ? Json(*scored) : Json(nullptr)},
           {"similarity_score", similarity ? Json(*similarity) : Json(nullptr)},
           {"completed_chapters", completed},
           {"target_chapters", novel.target_chapters},
           {"is_completed", book_done && !gate_open},
           {"paused_for_review", gate_open},
           {"hard_fail", hard_fail},
           {"anti_ai_assessment", assessment}});

  // 10. The record in one update, the row, the caches.
  persistence::ChapterStats stats{completed, completed, 0};
  // Without readable statistics the cached record shows the completed count for both chapter
  // figures and 0 for the words.
  if (read_stats) stats = *read_stats;
  // Unknown similarity is written as null so it cannot be mistaken for a score of 0. last_audit_at
  // can be dereferenced because step 6 has set it.
  Json record_fields{
      {"current_stage", std::string(domain::to_text(novel.current_stage))},
      {"audit_progress", nullptr},
      {"current_beat_index", 0},
      {"current_auto_chapters", novel.current_auto_chapters},
      {"last_audit_chapter_number", chapter},
      {"last_audit_similarity", similarity ? Json(*similarity) : Json(nullptr)},
      {"last_audit_drift_alert", novel.last_audit_drift_alert},
      {"last_audit_narrative_ok", novel.last_audit_narrative_ok},
      {"last_audit_bundle_extracted", bundle_extracted},
      {"last_audit_vector_stored", novel.last_audit_vector_stored},
      {"last_audit_foreshadow_stored", novel.last_audit_foreshadow_stored},
      {"last_audit_triples_extracted", novel.last_audit_triples_extracted},
      {"last_audit_causal_edges_stored", flag_or(drift, "causal_edges_stored", false)},
      {"last_audit_character_mutations_stored",
       flag_or(drift, "character_mutations_stored", false)},
      {"last_audit_debt_updated", flag_or(drift, "debt_updated", false)},
      {"last_audit_at", *novel.last_audit_at},
      {"last_chapter_tension", tension},
      // The audit's own verdict, which the desk shows beside the guardrail's.
      {"last_audit_anti_ai", anti_ai ? anti_ai_verdict(*anti_ai) : Json()},
      {"_cached_completed_chapters", stats.completed_chapters},
      {"_cached_manuscript_chapters", stats.manuscript_chapters},
      {"_cached_total_words", stats.total_words},
      {"target_chapters", novel.target_chapters},
      {"target_words_per_chapter", novel.target_words_per_chapter},
      {"autopilot_status", std::string(domain::to_text(novel.autopilot_status))},
      {"consecutive_error_count", novel.consecutive_error_count}};
  // The audit's sub-step ends with it (a finished book must not show a live
  // audit track), unless the chapter-end gate holds the book: the gate is
  // the audit's own review.
  if (!gate_open) {
    record_fields["writing_substep"] = "";
    record_fields["writing_substep_label"] = "";
  }
  host.update_shared_state(novel_id, std::move(record_fields));
  // The novel is saved before the writer's pending result is erased. If the save throws, the
  // result is still there and the repeated audit need not digest the chapter again.
  host.save_novel_ephemeral(novel);
  pending_map.erase({novel_id, chapter});
  VLOG_INFO(log, "[{}] 审计完成，状态已落盘", novel_id);
  host.sync_chronicles_to_shared_memory(novel_id);
  host.sync_storylines_to_shared_memory(novel_id);

  // 11. The tail: bridge, macro diagnosis, summaries.
  extract_chapter_bridge(host, novel_id, chapter, text);
  // The audit is already stored at this point, so a stop skips just the diagnosis and the
  // summaries.
  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 用户已停止（审计落盘后），跳过摘要生成", novel_id);
    return;
  }
  // Both steps look only at the parts, volumes and acts that can be due
  // now, read once: the chapter nodes (thousands in a long book) and the
  // finished, summarised acts and volumes are none of their business.
  std::optional<std::vector<domain::StoryNode>> story_tree;
  if (const auto& nodes = host.dependencies().story_node_repo) {
    try {
      // The completed count goes along as the position in the book from which the due nodes are
      // chosen.
      story_tree = nodes->get_structure_nodes_due(novel_id, static_cast<int>(completed));
    } catch (const std::exception& error) {
      // A failed read is not fatal: the tree stays unset and both steps below receive a null
      // pointer.
      VLOG_DEBUG(log, "[{}] 读取故事树失败，宏观诊断与摘要各自重读: {}", novel_id, error.what());
    }
  }
  // The pointer refers to the local story_tree, so it is valid until this function returns and
  // must not be kept by the steps that receive it.
  const std::vector<domain::StoryNode>* tree = story_tree ? &*story_tree : nullptr;
  // The completed chapters' lengths come with the counts read above: each
  // is a sum over every chapter of the book.
  auto_trigger_macro_diagnosis(
      host, novel, static_cast<int>(completed), tree,
      read_stats ? std::optional<long long>(read_stats->completed_characters) : std::nullopt);
  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 用户已停止（宏观诊断后），跳过摘要生成", novel_id);
    return;
  }
  // The summaries come last, after a fresh stop check, and use the same completed count and tree
  // as the diagnosis.
  host.maybe_generate_summaries(novel, static_cast<int>(completed), tree);
}

}  // namespace vellumor::engine::autopilot
