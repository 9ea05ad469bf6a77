/*
 * Writes one prepared chapter, either beat by beat or in a single call when it has no beats, and
 * then decides whether the text is finished. A pass first settles where to resume by weighing the
 * chapter row, the crash copy on disk and the novel's stored position against each other. Each
 * beat then goes through length steering, prompt building, the prose call and the append to the
 * running text, and its result feeds the prompt of the next one. Progress lives in the row, the
 * draft file, the novel object and the shared state, so the order in which they are updated
 * decides what a restart finds. After the last beat the text is completed, kept as a draft,
 * cleared for a rewrite or reported as a stage failure.
 */
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "application/chapter_craft/services/beat_bridge.h"
#include "application/chapter_craft/services/beat_middlewares.h"
#include "application/chapter_craft/services/chapter_conductor.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/text/word_count.h"
#include "domain/chapter/length_floor.h"
#include "domain/novel/novel.h"
#include "engine/pipeline/prose_composer.h"
#include "engine/runtime/autopilot/beat_streaming.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/legacy_writing_internal.h"
#include "engine/runtime/autopilot/legacy_writing_rules.h"
#include "engine/runtime/autopilot/stage_failure.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/drafts/chapter_draft_files.h"

namespace vellumor::engine::autopilot::legacy {

namespace {

using Json = nlohmann::ordered_json;
using application::chapter_craft::Beat;
using application::chapter_craft::BeatBridge;
using application::chapter_craft::ChapterConductor;
using domain::NovelStage;

// The handle is fetched once, on the first call, and reused by each later one.
auto beats_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// Counts code points, not bytes: a Chinese character takes three bytes in UTF-8 and counts as one.
// Lengths compared with word targets use this count, while cut positions and beat offsets further
// down use size(), which is bytes; the two must not be mixed.
int char_count(std::string_view text) { return static_cast<int>(text::code_point_length(text)); }

// The match is exact and case-sensitive. The result matters only at completion, where one such
// beat anywhere in the chapter sets input.high_energy_beat.
bool is_high_energy_focus(const std::string& focus) {
  return focus == "action" || focus == "power_reveal" || focus == "identity_reveal" ||
         focus == "hook" || focus == "cultivation";
}

// A folder given in the services wins over the data directory, so a caller can keep its drafts
// apart.
runtime::ChapterDraftFiles draft_files(const LegacyWritingServices& services) {
  return services.drafts_folder ? runtime::ChapterDraftFiles(*services.drafts_folder)
                                : runtime::ChapterDraftFiles::in_data_dir();
}

// A missing row and a row with null columns both give empty strings; only exists tells them apart.
// The forced completion in resume_position needs that difference to choose between a status change
// and a full write.
struct ChapterRow {
  bool exists = false;
  std::string content;
  std::string status;
};

ChapterRow read_chapter_row(DaemonHost& host, const std::string& novel_id, int number) {
  ChapterRow row;
  const auto found = host.read_database().fetch_one(
      "SELECT content, status FROM chapters WHERE novel_id = ? AND number = ?",
      nlohmann::json::array({novel_id, number}));
  if (!found) return row;
  row.exists = true;
  if ((*found)["content"].is_string()) row.content = (*found)["content"].get<std::string>();
  if ((*found)["status"].is_string()) row.status = (*found)["status"].get<std::string>();
  return row;
}

// The length one prose call asks for: the beat's share, or the whole chapter's
// when the chapter is written in one piece.
std::optional<int> piece_words(const BeatProseRequest& request) {
  // Zero or negative counts as not given: beat_words 0 with chapter_words 2500 yields 2500, and
  // with neither above zero the call carries no length at all.
  if (request.beat_words && *request.beat_words > 0) return request.beat_words;
  if (request.chapter_words > 0) return request.chapter_words;
  return std::nullopt;
}

// The default prose call: the workflow's chapter prompt streamed with the
// stop watch on its path, else the single-beat stream.
std::string host_prose(DaemonHost& host, domain::Novel& novel, const BeatProseRequest& request,
                       application::ports::AutoNovelGenerationWorkflow* workflow) {
  // Both are needed for the chapter prompt. A workflow without a bundle still falls through to the
  // single-beat stream at the end.
  if (workflow && request.bundle) {
    application::ports::ChapterPromptRequest prompt_request;
    // The chapter prompt remembers the novel and the chapter: beats of the
    // opening chapters keep their opening principles, and the fact lock
    // reads this chapter.
    prompt_request.novel_id = novel.novel_id.value();
    prompt_request.chapter_number = request.chapter_number;
    prompt_request.context = request.context;
    prompt_request.outline = request.outline;
    const Json& bundle = *request.bundle;
    // Reads a bundle entry as text: a missing or null entry becomes an empty string, a string is
    // taken without its JSON quotes, and anything else is passed on as its JSON text.
    const auto text_of = [&bundle](const char* key) {
      const auto found = bundle.find(key);
      if (found == bundle.end() || found->is_null()) return std::string();
      return found->is_string() ? found->get<std::string>() : found->dump();
    };
    prompt_request.storyline_context = text_of("storyline_context");
    prompt_request.plot_tension = text_of("plot_tension");
    prompt_request.style_summary = text_of("style_summary");
    // Left unset for a chapter written in one piece, which has no beat prompt; an empty string
    // would count as a given one.
    if (!request.beat_prompt.empty()) prompt_request.beat_prompt = request.beat_prompt;
    prompt_request.beat_index = request.beat_index;
    prompt_request.total_beats = request.total_beats;
    prompt_request.beat_target_words = request.beat_words;
    if (request.chapter_words > 0) prompt_request.chapter_target_words = request.chapter_words;
    prompt_request.voice_anchors = request.voice_anchors;
    prompt_request.chapter_draft_so_far = request.chapter_so_far;
    const application::ports::ChapterPrompt prompt = workflow->build_chapter_prompt(prompt_request);
    // The presence of beat_index tells a beat from a whole chapter. Index 0 is a valid first beat,
    // so the test is on the optional, not on its value.
    const int cap = request.beat_index ? pipeline::CHAPTER_PROSE_MAX_TOKENS : 3000;
    return stream_llm_with_stop_watch(host, novel, domain::Prompt(prompt.system, prompt.user),
                                      domain::GenerationConfig("", cap, 0.85),
                                      request.chapter_so_far, request.chapter_number,
                                      piece_words(request));
  }
  return stream_one_beat(host, novel, request.outline, request.context, request.beat_prompt,
                         request.beat_index, piece_words(request), request.voice_anchors,
                         request.chapter_so_far, request.chapter_number);
}

// The prose call waits for review in the AI request panel: the book pauses.
bool waits_for_review(DaemonHost& host, domain::Novel& novel, bool whole_chapter) {
  // Both signs are needed: the review flag and a non-empty session id. A flag without a session
  // does not pause the book.
  const Json record = host.shared_record(novel.novel_id.value());
  if (!record.value("requires_ai_review", false) ||
      record.value("active_invocation_session_id", std::string()).empty()) {
    return false;
  }
  // whole_chapter only picks the wording of the log; the pause itself is the same.
  if (whole_chapter) {
    VLOG_INFO(beats_log(), "[{}] AI Invocation 已进入待审阅状态，暂停本章后续处理",
              novel.novel_id.value());
  } else {
    VLOG_INFO(beats_log(), "[{}] AI Invocation 已进入待审阅状态，暂停本章后续节拍",
              novel.novel_id.value());
  }
  // Only the stage says that the book is paused; the autopilot status stays running. Callers must
  // return at once when this yields true, without using the prose they just received.
  novel.current_stage = NovelStage::kPausedForReview;
  novel.autopilot_status = domain::AutopilotStatus::kRunning;
  host.flush_novel(novel);
  return true;
}

// Must run once per completed chapter, since it advances both chapter counts. It also puts the
// beat position back to the start for the next chapter. Setting the stage and flushing the novel
// are left to the caller.
void mark_completed_counters(domain::Novel& novel) {
  novel.current_auto_chapters += 1;
  novel.current_chapter_in_act += 1;
  novel.current_beat_index = 0;
  novel.beats_completed = false;
}

// The crash copy takes every beat the moment it is written; the row only
// every third beat, and the stored position may run ahead of both (a failed
// step or a stop stores it). When the copy goes on from the stored text, the
// chapter resumes from the beats the copy holds, with its text.
void resume_from_crash_copy(const runtime::ChapterDraftFiles& drafts, const std::string& novel_id,
                            int number, int beat_count, std::string& stored, domain::Novel& novel) {
  // No recorded beat count means the copy cannot be matched to a position, so the row stands as it
  // is.
  const std::optional<long long> copied = drafts.beats_in_draft(novel_id, number);
  if (!copied) return;
  // Stripped like the stored text, because the prefix comparison below works on the exact bytes of
  // both.
  const std::string copy = text::strip(drafts.read_draft(novel_id, number).value_or(""));
  if (copy.empty()) return;
  // A chapter begun anew (no text, no position: its row was cleared or
  // removed) owns no earlier copy: its beats would be taken up, and the new
  // ones appended after them.
  if (stored.empty() && novel.current_beat_index <= 0) {
    VLOG_INFO(beats_log(), "[{}] 章节 {} 从第 1 拍开始，旧的草稿副本不再属于它，已清除", novel_id,
              number);
    // Removed from disk, not just ignored: append_chunk would otherwise add the new first beat
    // behind the old text.
    drafts.delete_draft(novel_id, number);
    return;
  }
  // A row that is not where the copy began was written by someone else
  // since (the author): the copy does not speak for it.
  if (!text::starts_with(copy, stored)) return;
  // The chapter may have fewer beats now than when the copy was made: a copy that records 6 beats
  // of a chapter with 5 resumes at 5, never past the end.
  const int beats = static_cast<int>(std::min<long long>(*copied, beat_count));
  if (beats != novel.current_beat_index || copy.size() != stored.size()) {
    VLOG_INFO(
        beats_log(), "[{}] 章节 {} 断点以草稿副本为准：副本 {} 拍 {} 字，记录的断点 {}，库中 {} 字",
        novel_id, number, beats, char_count(copy), novel.current_beat_index, char_count(stored));
  }
  // Changes memory only; the row catches up at the next write. Example: the row holds 3 beats, the
  // copy holds 5 of 8 and goes on from the row's text, so the pass continues at index 5 with the
  // text of all 5.
  stored = copy;
  novel.current_beat_index = beats;
  // The flag is only ever taken back here. A copy that holds all beats leaves it as it was.
  if (beats < beat_count) novel.beats_completed = false;
}

// Resume steps 1 to 6: false when the pass ends here.
bool resume_position(DaemonHost& host, domain::Novel& novel, const PreparedChapter& chapter,
                     const runtime::ChapterDraftFiles& drafts, std::string& accumulated,
                     int& start_beat) {
  auto log = beats_log();
  const std::string novel_id = novel.novel_id.value();
  const int number = chapter.chapter_number;
  const int count = static_cast<int>(chapter.beats.size());
  const ChapterRow row = read_chapter_row(host, novel_id, number);
  std::string stored = text::strip(row.content);
  // A completed row is final: a leftover copy must not replace its text or move the position.
  if (row.status != "completed")
    resume_from_crash_copy(drafts, novel_id, number, count, stored, novel);
  const bool audited =
      novel.last_audit_chapter_number && *novel.last_audit_chapter_number == number;
  // Filled only after the crash copy was weighed, because that step may change the stored text,
  // the beat index and beats_completed. Filling it earlier would base the decision on the older
  // state.
  ResumeInput input;
  input.current_beat_index = novel.current_beat_index;
  input.beats_completed = novel.beats_completed;
  input.beat_count = count;
  input.stored_length = char_count(stored);
  input.row_status = row.status;
  input.already_audited = audited;
  input.target_words = chapter.target_words;
  // kWrite is the one action that lets the pass go on; each of the others finishes its work inside
  // the switch and returns false.
  const ResumeDecision decision = decide_resume(input);
  switch (decision.action) {
    case ResumeAction::kDoneAudited:
      VLOG_INFO(log, "[{}] 章节 {} 已写完且已审计，等待下一轮找新章节", novel_id, number);
      return false;
    case ResumeAction::kToAudit:
      VLOG_INFO(log, "[{}] 章节 {} 已是 completed 状态但未审计，进入审计", novel_id, number);
      novel.current_stage = NovelStage::kAuditing;
      host.flush_novel(novel);
      return false;
    case ResumeAction::kForceCompletedRow:
      VLOG_WARN(
          log,
          "[{}] 章节 {} 已审计过但 DB 仍为 draft (持久化队列延迟)，强制补写 completed 后等下一轮",
          novel_id, number);
      // An existing row gets only its status changed, so its text is not touched. Without a row
      // there is nothing to change, and the text at hand is written together with the status.
      if (row.exists) {
        host.save_chapter_ephemeral(novel_id, number, Json{{"status", "completed"}});
      } else {
        host.upsert_chapter_content(novel, chapter.chapter_node, stored, "completed");
      }
      return false;
    case ResumeAction::kCompleteStoredText: {
      // Whole percent, rounded down: 2110 characters of 3000 give 70. The max keeps a target of
      // zero from dividing by zero.
      const int percent = input.stored_length * 100 / std::max(chapter.target_words, 1);
      VLOG_INFO(log, "[{}] 章节 {} 已有 {} 字 (达标 {}%)，直接标记完成", novel_id, number,
                input.stored_length, percent);
      // The row gets the text before the crash copy is deleted. In the other order a failure
      // between the two could lose beats that only the copy held.
      host.upsert_chapter_content(novel, chapter.chapter_node, stored, "completed");
      // A completed chapter keeps no crash copy.
      drafts.delete_draft(novel_id, number);
      mark_completed_counters(novel);
      novel.current_stage = NovelStage::kAuditing;
      host.flush_novel(novel);
      return false;
    }
    case ResumeAction::kWrite:
      break;
  }
  if (decision.long_with_beats_left) {
    VLOG_INFO(log,
              "[{}] 章节 {} 已有 {} 字 "
              "(≥70%)，但节拍未完（current_beat_index={}/{}），不提前结章，继续节拍循环",
              novel_id, number, input.stored_length, novel.current_beat_index, count);
  }
  if (decision.cleared_beats_completed) {
    VLOG_INFO(log, "[{}] 节拍已全量跑过但未收章，保持断点索引，不回到第 1 拍重复生成", novel_id);
  }
  if (decision.beats_exhausted_with_text) {
    VLOG_WARN(log,
              "[{}] 节拍索引 {} >= {} 且已有正文，视为节拍已遍历完，进入收章复核（不重置为 0）",
              novel_id, novel.current_beat_index, count);
  }
  if (decision.reset_past_count) {
    VLOG_WARN(log, "[{}] 节拍索引 {} 超出范围 {} 且无正文，重置为 0", novel_id,
              novel.current_beat_index, count);
  }
  // Applied only after the warnings above, which quote the index as it was before the decision.
  novel.current_beat_index = decision.beat_index;
  novel.beats_completed = decision.beats_completed;
  start_beat = decision.start_beat;
  if (!stored.empty() && count > 0) {
    if (start_beat < count) {
      VLOG_INFO(log, "[{}] 断点续写：已有 {} 字，从第 {}/{} 个节拍继续", novel_id,
                input.stored_length, start_beat + 1, count);
    } else {
      // With start_beat at the beat count the loop in write_prepared_chapter does not run, and the
      // pass goes straight to the completion decision with the stored text.
      VLOG_INFO(
          log,
          "[{}] 断点续写：已有 {} 字，节拍已全部处理（{}/{}），进入收章复核（本轮不再撰写新节拍）",
          novel_id, input.stored_length, count, count);
    }
  }
  accumulated = stored;
  return true;
}

// Takes the whole chapter text so far, not just the newest beat.
void store_draft(DaemonHost& host, const domain::Novel& novel, const PreparedChapter& chapter,
                 const std::string& text) {
  host.upsert_chapter_content(novel, chapter.chapter_node, text, "draft");
}

}  // namespace

// One call is one pass over the chapter. Nothing is returned: the caller reads the outcome from
// the novel's stage, position and counters. A stop, a review pause, a restart and a kept draft all
// return normally; StageFailure is thrown when the completion decision is kFail. Exceptions from
// the prose call are not caught here and end the pass with them.
void write_prepared_chapter(DaemonHost& host, domain::Novel& novel,
                            const LegacyWritingServices& services, PreparedChapter& chapter) {
  auto log = beats_log();
  const std::string novel_id = novel.novel_id.value();
  const int number = chapter.chapter_number;
  const int count = static_cast<int>(chapter.beats.size());
  const runtime::ChapterDraftFiles drafts = draft_files(services);
  std::string accumulated;
  int start_beat = 0;
  if (!resume_position(host, novel, chapter, drafts, accumulated, start_beat)) return;
  // The number of beats already behind this pass. Completion adds the beats written now to it, and
  // it stays fixed while start_beat only seeds the loop.
  const int pass_entry = start_beat;

  // An injected writer replaces the host's own path entirely. The workflow is handed over only on
  // the workflow path; otherwise null sends host_prose to the single-beat stream.
  const auto write_prose = [&](const BeatProseRequest& request) {
    return services.write_prose
               ? services.write_prose(host, novel, request)
               : host_prose(host, novel, request,
                            chapter.workflow_path ? chapter.workflow.get() : nullptr);
  };
  ChapterConductor conductor(chapter.target_words, count,
                             novel.generation_prefs.conductor_converge_threshold,
                             novel.generation_prefs.conductor_land_threshold);
  // A resumed chapter has already used part of its length. The conductor must know this before the
  // first get_signal, or it would steer as if the chapter were empty.
  if (!accumulated.empty()) conductor.set_used(char_count(accumulated));
  application::chapter_craft::BeatMiddlewareOptions chain_options;
  // The chain keeps working with this local conductor, so both belong to this one call and must
  // not outlive it.
  chain_options.conductor = &conductor;
  const application::chapter_craft::BeatMiddlewareChain chain =
      application::chapter_craft::init_beat_middlewares(chain_options);
  // One context serves the whole loop and both chains. The fields set here hold for the chapter;
  // the beat's own fields are overwritten before each pre-beat run.
  application::chapter_craft::BeatMiddlewareContext middleware;
  middleware.novel_id = novel_id;
  middleware.chapter_number = number;
  middleware.total_beats = count;
  middleware.accumulated_content = accumulated;

  // Keyed by the beat that will use the bridge, not the one it was computed from. Kept in memory
  // only, so the first beat after a resume has none.
  std::map<int, BeatBridge> bridges;
  std::string continuity_hint;
  // Beats with text added since the row was last written.
  int unsaved_beats = 0;
  // Where each beat this pass wrote begins in the chapter text, so a cut
  // text says how many beats it still holds.
  const std::size_t pass_text_length = accumulated.size();
  std::vector<std::pair<int, std::size_t>> written_beats;
  // Returns the index of the next beat to write once the text is cut to kept_length bytes.
  // Example: the pass entered at 2, and beats 2, 3 and 4 begin at 6000, 9000 and 12000. A cut to
  // 10000 still holds part of beat 3, so the result is 4 and beat 4 is written again.
  const auto beats_held = [&](std::size_t kept_length) {
    int held = pass_entry;
    for (const auto& [index, begins] : written_beats) {
      if (begins < kept_length) held = index + 1;
    }
    return held;
  };

  for (int i = start_beat; i < count; ++i) {
    const Beat& beat = chapter.beats[static_cast<std::size_t>(i)];
    const application::chapter_craft::ConductorSignal signal = conductor.get_signal(i);
    // Published before the prose call, so that a reader of the shared state sees the beat while it
    // is being written. current_beat_index counts from 0 and the label from 1: index 0 of 8 beats
    // reads 1/8.
    host.update_shared_state(
        novel_id, Json{{"current_beat_index", i},
                       {"writing_substep", "llm_calling"},
                       {"writing_substep_label",
                        "节拍 " + std::to_string(i + 1) + "/" + std::to_string(count) + " 撰写"},
                       {"total_beats", count},
                       {"beat_focus", beat.focus},
                       {"beat_target_words", beat.target_words},
                       {"accumulated_words", char_count(accumulated)},
                       {"chapter_target_words", chapter.target_words},
                       {"context_tokens", chapter.context_tokens},
                       {"beat_hard_cap", 0},
                       {"beat_phase", application::chapter_craft::to_text(signal.phase)},
                       {"beat_max_words_hint", signal.max_words_hint},
                       {"beat_remaining_budget", signal.remaining_budget},
                       {"last_smart_truncate", nullptr}});
    // A stop that arrives while a beat is being written is noticed here, before the next one, when
    // that beat's text has already been appended. That is why the text may end in mid-sentence and
    // is trimmed before it is stored.
    if (!host.is_still_running(novel)) {
      VLOG_INFO(log, "[{}] 用户已停止，中断本章（节拍 {}/{} 前）", novel_id, i + 1, count);
      int resume_at = i;
      if (!accumulated.empty()) {
        std::string kept = truncate_stopped_draft(accumulated);
        const std::string trimmed = text::strip(accumulated);
        // The cut takes back only what this pass wrote: the text it began
        // with was stored whole, and how many beats it holds is known.
        if (kept.size() < pass_text_length) kept = trimmed.substr(0, pass_text_length);
        const bool cut = kept != trimmed;
        if (cut) {
          VLOG_INFO(log, "[{}] 🔪 中断截断：{} → {} 字（截至句尾）", novel_id, char_count(trimmed),
                    char_count(kept));
          // A beat the cut took away whole is written again; one it only
          // shortened stays written.
          resume_at = beats_held(kept.size());
        }
        store_draft(host, novel, chapter, kept);
        // The draft file is the crash copy of the stored text: replayed at
        // the next start uncut, it would bring the cut words back.
        if (cut) drafts.replace_draft(novel_id, number, kept);
        // Row, draft file and novel position must leave this block in agreement. The next resume
        // accepts the copy only if it starts with the row's text, and then trusts the beat count
        // recorded here.
        drafts.record_beats(novel_id, number, resume_at);
        accumulated = kept;
      }
      // When there is no text yet, the row is left alone and only the position is stored, still
      // pointing at beat i.
      novel.current_beat_index = resume_at;
      host.flush_novel(novel);
      VLOG_INFO(log, "[{}] 已保存 {} 字，下次从节拍 {} 继续", novel_id, char_count(accumulated),
                resume_at + 1);
      return;
    }

    const int adjusted = conductor.allocate_beat(beat.target_words, beat.focus);
    std::string prompt;
    const auto bridge = bridges.find(i);
    if (services.context_builder) {
      prompt = services.context_builder->build_beat_prompt(
          beat, i, count, bridge != bridges.end() ? &bridge->second : nullptr);
    } else {
      prompt = beat.description;
    }
    // A bridge made for this beat takes precedence; the hint from the continuity check is used
    // only without one. The hint stays in force until a later beat scores well enough to clear it.
    if (bridge == bridges.end() && !continuity_hint.empty())
      prompt = continuity_hint + "\n\n" + prompt;

    middleware.beat_index = i;
    middleware.beat = &beat;
    middleware.original_adjusted_target = adjusted;
    middleware.phase = std::string(application::chapter_craft::to_text(signal.phase));
    middleware.accumulated_content = accumulated;
    // The chain may change the target as well as the prompt. The request below uses the chained
    // target; adjusted is only its starting value.
    auto [chained_prompt, target] =
        application::chapter_craft::run_pre_beat_chain(chain, prompt, adjusted, middleware);
    // Added after the chain, so the middlewares do not see the conductor's instruction or the
    // ending hint. The instruction comes first and the ending hint last.
    prompt = signal.beat_instruction + "\n\n" + chained_prompt;
    if (!signal.chapter_ending_hint.empty()) prompt += "\n\n" + signal.chapter_ending_hint;

    BeatProseRequest request;
    request.chapter_number = number;
    request.outline = chapter.outline;
    request.context = chapter.context;
    request.beat_prompt = prompt;
    request.beat_index = i;
    request.total_beats = count;
    request.beat_words = target;
    request.chapter_words = chapter.target_words;
    request.voice_anchors = chapter.voice_anchors;
    request.chapter_so_far = accumulated;
    // Points into chapter, which outlives the call. Null makes host_prose take the single-beat
    // stream.
    request.bundle = chapter.workflow_path && chapter.bundle ? &*chapter.bundle : nullptr;
    const std::string beat_text = write_prose(request);

    // Returns before the prose is appended, so this beat still counts as unwritten. Earlier beats
    // not yet in the row are in the draft file, where the next resume looks for them.
    if (waits_for_review(host, novel, false)) return;

    const std::string trimmed = text::strip(beat_text);
    // An empty answer adds no text and is not reported to the conductor, yet the position still
    // moves on. The gap shows at completion, where the beat is missing from input.beats_done.
    if (!trimmed.empty()) {
      const int deviation = conductor.report_actual(char_count(trimmed));
      if (deviation > kBeatOverTargetLog) {
        VLOG_INFO(log, "[{}] 节拍 {}/{}: 实际 {} 字，超额 {} 字", novel_id, i + 1, count,
                  char_count(trimmed), deviation);
      }
      // Taken before the append, because the draft file further down must get exactly the same
      // separator as the text in memory.
      const bool had_text = !accumulated.empty();
      accumulated += had_text ? "\n\n" + trimmed : trimmed;
      // The offset of the beat's first byte, after the separator. Example: 3000 bytes plus a break
      // of 2 plus a beat of 900 make 3902, so the beat begins at 3002, and a cut to 3000 does not
      // count it as held.
      written_beats.emplace_back(i, accumulated.size() - trimmed.size());
      ++unsaved_beats;
      // The context still holds the chapter as it was before this beat; the new text is passed
      // separately.
      application::chapter_craft::run_post_beat_chain(chain, trimmed, middleware);

      if (i > 0 && services.beat_continuity) {
        try {
          const std::size_t seam = accumulated.rfind("\n\n");
          const std::string prior = seam == std::string::npos ? "" : accumulated.substr(0, seam);
          if (!prior.empty()) {
            const auto [score, diagnosis] =
                services.beat_continuity(novel_id, number, i, prior, trimmed);
            if (score < kBeatContinuityWarning) {
              VLOG_WARN(log, "[{}] 节拍衔接度低 beat={}/{} score={:.2f} diag={}", novel_id, i + 1,
                        count, score, diagnosis);
              // After the last beat no prompt is left that could carry the hint.
              if (i + 1 < count) {
                continuity_hint = fmt::format(
                    "\n【节拍衔接诊断】上一节拍衔接度={:.2f}，问题：{}"
                    "。本节拍开头必须特别加强衔接！",
                    score, diagnosis);
              }
            } else {
              continuity_hint.clear();
            }
          }
        } catch (const std::exception& error) {
          VLOG_DEBUG(log, "节拍衔接检查失败（不影响主流程）: {}", error.what());
        }
      }
      if (i + 1 < count && services.beat_bridge) {
        try {
          const Beat& next = chapter.beats[static_cast<std::size_t>(i + 1)];
          // The scene goal says what the next beat must reach; a beat without one is represented
          // by its description.
          const std::string intent =
              text::strip(next.scene_goal.empty() ? next.description : next.scene_goal);
          if (!intent.empty()) {
            if (auto computed = services.beat_bridge(trimmed, intent, chapter.outline))
              bridges[i + 1] = *computed;
          }
        } catch (const std::exception& error) {
          VLOG_DEBUG(log, "[{}] CoT 桥接计算跳过（不影响主流程）: {}", novel_id, error.what());
        }
      }
      // Goes to the file before any row write, with the separator the text in memory got. The two
      // must stay equal byte for byte, or the prefix check at the next resume would reject the
      // copy.
      drafts.append_chunk(novel_id, number, had_text ? "\n\n" + trimmed : trimmed);
      // With an interval of 3 and 8 beats that all have text, the row is written after beats 3, 6
      // and 8.
      if (unsaved_beats >= kBeatBatchWriteInterval || i + 1 == count) {
        host.update_shared_state(novel_id, Json{{"writing_substep", "persisting"},
                                                {"writing_substep_label", "节拍内容落盘"}});
        store_draft(host, novel, chapter, accumulated);
        unsaved_beats = 0;
      }
    }
    // The file says how far it got: the stored position may lag behind it
    // when the program is killed, and a restart must not write a beat twice.
    drafts.record_beats(novel_id, number, i + 1);
    // Names the next beat to write, not the last one written. Within the loop it changes in memory
    // only; the novel is flushed where the pass ends.
    novel.current_beat_index = i + 1;
    host.update_shared_state(novel_id, Json{{"current_beat_index", i + 1},
                                            {"accumulated_words", char_count(accumulated)}});
    if (i + 1 == count) {
      novel.beats_completed = true;
      VLOG_INFO(log, "[{}] 所有节拍已完成，标记 beats_completed = True", novel_id);
    }
    VLOG_INFO(log, "[{}] 节拍 {}/{} 完成: {} 字", novel_id, i + 1, count, char_count(beat_text));
  }

  if (count == 0) {
    if (!host.is_still_running(novel)) {
      VLOG_INFO(log, "[{}] 用户已停止，跳过单段生成", novel_id);
      return;
    }
    // beat_index and beat_prompt stay unset, which is how host_prose recognises a whole chapter:
    // it takes the 3000 token cap, and the length comes from chapter_words.
    BeatProseRequest request;
    request.chapter_number = number;
    request.outline = chapter.outline;
    request.context = chapter.context;
    request.voice_anchors = chapter.voice_anchors;
    request.chapter_words = chapter.target_words;
    request.bundle = chapter.workflow_path && chapter.bundle ? &*chapter.bundle : nullptr;
    const std::string whole = write_prose(request);
    if (waits_for_review(host, novel, true)) return;
    // Checked again after the call, because prose cut off by a stop is dropped here instead of
    // being stored as a chapter.
    if (!host.is_still_running(novel)) {
      VLOG_INFO(log, "[{}] 用户已停止，单段生成已中断", novel_id);
      novel.current_beat_index = 0;
      host.flush_novel(novel);
      return;
    }
    // Replaces whatever text the pass resumed with; a chapter without beats is not continued but
    // written anew.
    accumulated = whole;
    store_draft(host, novel, chapter, accumulated);
  }

  // Completion.
  if (!host.is_still_running(novel)) {
    // The flush hands over the position and beats_completed, which the next resume reads. The text
    // is neither judged nor completed in this pass.
    VLOG_INFO(log, "[{}] 用户已停止，本章不标记完成", novel_id);
    host.flush_novel(novel);
    return;
  }
  // Runs before the completion decision, so a text that is then kept as a draft or cleared has
  // gone through it too. A failure is only logged and does not hold the chapter back.
  if (chapter.workflow_path && !text::is_blank(accumulated)) {
    try {
      chapter.workflow->post_process_generated_chapter(novel_id, number, chapter.outline,
                                                       accumulated, std::nullopt);
      VLOG_INFO(log, "[{}] post_process_generated_chapter 完成", novel_id);
    } catch (const std::exception& error) {
      VLOG_WARN(log, "post_process_generated_chapter 失败（仍落库）：{}", text::error_text(error));
    }
  }
  const std::string text_now = text::strip(accumulated);
  CompletionInput input;
  // Two measures of the same stripped text go into the decision: code points here and the count
  // from count_words below. They can differ, and the failure message quotes the second.
  input.length = char_count(text_now);
  input.words = text::count_words(text_now);
  input.target_words = chapter.target_words;
  input.beat_count = count;
  int productive = 0;
  for (const auto& record : conductor.records()) {
    if (record.actual > 0) ++productive;
  }
  // Beats from earlier passes count as written; of this pass only those with text do. Entering at
  // 3 of 8 and getting one empty answer out of five gives 3 + 4 = 7.
  input.beats_done = pass_entry + productive;
  input.clean_end = has_clean_sentence_end(text_now);
  // True when the pass had no beat left to write on entry, so the length judged here comes
  // entirely from earlier passes. A chapter without beats never counts as exhausted.
  input.exhausted = count > 0 && pass_entry >= count;
  const ChapterKey key{novel_id, number};
  auto& restarts = host.beat_exhausted_rewrite_count();
  // Looked up with count first, since reading through the subscript alone would insert an entry
  // for a chapter that was never restarted.
  input.restarts_so_far = restarts.count(key) ? restarts[key] : 0;
  input.high_energy_beat =
      std::any_of(chapter.beats.begin(), chapter.beats.end(),
                  [](const Beat& beat) { return is_high_energy_focus(beat.focus); });
  // Only the last beat decides. The count check must come first, because back() on an empty vector
  // is undefined.
  input.suspense_ending = count > 0 && chapter.beats.back().focus == "suspense";
  const CompletionDecision decision = decide_completion(input);
  const ChapterLengthThresholds limits = chapter_length_thresholds(chapter.target_words);
  const int percent = input.length * 100 / std::max(chapter.target_words, 1);

  if (decision.action == CompletionAction::kRestart) {
    // The short draft is the autopilot's own, yet no rewrite drops a text
    // without a version to restore; unkept, it is not cleared either.
    if (!host.replace_chapter_text_keeping_version(
            novel_id, number, text_now,
            Json{{"content", ""}, {"status", "draft"}, {"word_count", 0}})) {
      VLOG_WARN(log, "[{}] 第 {} 章原稿未能连同清空一并入队，本轮不清空重写", novel_id, number);
      host.flush_novel(novel);
      return;
    }
    // Counted only once the clearing was accepted; a refused one returns above and uses up no
    // restart. The first restart makes the entry and brings it to 1.
    const int k = ++restarts[key];
    VLOG_WARN(log,
              "[{}] 第 {} 章节拍已遍历完但字数不足 ({}/{})，清除 draft 内容并从第 0 拍重写（第 "
              "{}/{} 次）",
              novel_id, number, input.length, chapter.target_words, k, kBeatMaxRewrite);
    // The rewrite starts an empty draft file too: the old beats would
    // otherwise be replayed over the cleared row at the next start, and the
    // new beats appended after them.
    drafts.delete_draft(novel_id, number);
    novel.current_beat_index = 0;
    novel.beats_completed = false;
    host.flush_novel(novel);
    return;
  }
  if (decision.action == CompletionAction::kFail) {
    // The text stays the chapter's draft in its row. The spent restarts are
    // kept while the worker retries by itself, so a retry fails without
    // paying for a chapter the model writes as short again; the failure that
    // suspends the book lets them go, so that the author's retry writes the
    // chapter afresh.
    if (novel.consecutive_error_count + 1 >= DaemonHost::kFailureThreshold) restarts.erase(key);
    VLOG_WARN(log, "[{}] 第 {} 章已重写 {} 次仍远低于目标字数 ({}/{})，保留为草稿，不标记完成",
              novel_id, number, kBeatMaxRewrite, input.words, chapter.target_words);
    // Flushed before the throw, since nothing after it runs in this function.
    host.flush_novel(novel);
    throw StageFailure(domain::far_below_target_failure(number, input.words, chapter.target_words,
                                                        "已保留为本章草稿"));
  }
  if (decision.action == CompletionAction::kStayDraft) {
    // Each rule under kStayDraft ends the same way: the stage and chapter counters stay as they
    // are, and the text is not marked completed. The rule only selects the log.
    if (decision.rule == "short") {
      VLOG_WARN(log, "[{}] 第 {} 章字数不足：{} 字 (目标 {} 字，低于 {}%)", novel_id, number,
                input.length, chapter.target_words,
                limits.minimum * 100 / std::max(chapter.target_words, 1));
      host.flush_novel(novel);
      VLOG_INFO(log, "[{}] 章节保持 draft 状态，下一轮尝试续写", novel_id);
      return;
    }
    if (decision.rule == "beats_missing") {
      VLOG_WARN(log, "[{}] 第 {} 章字数已高 ({}%)，但节拍未全部产出 ({}/{})，不结章", novel_id,
                number, percent, input.beats_done, count);
    }
    VLOG_WARN(log, "[{}] 第 {} 章未达到放行条件，保持 draft 状态", novel_id, number);
    host.flush_novel(novel);
    return;
  }
  // From here on the chapter is completed whatever the rule; the branches differ only in what they
  // log.
  if (decision.rule == "exception") {
    VLOG_INFO(log, "[{}] 收紧策略例外放行：全节拍已有产出且句末完整 (字数 {}，约 {}%)", novel_id,
              input.length, percent);
  } else if (decision.rule == "forced") {
    VLOG_WARN(log, "[{}] 第 {} 章已重写 {} 次仍字数不足 ({}/{})，强制放行以打破死循环", novel_id,
              number, kBeatMaxRewrite, input.length, chapter.target_words);
  } else if (decision.rule == "high_energy") {
    VLOG_INFO(log, "[{}] 高能豁免放行：爽点章全拍完成，{} 字", novel_id, input.length);
  } else if (decision.rule == "suspense") {
    VLOG_INFO(log, "[{}] 悬念章全拍完成放行，{} 字", novel_id, input.length);
  } else if (decision.rule == "elastic") {
    VLOG_INFO(log, "[{}] 弹性放行：所有节拍已有产出，{} 字", novel_id, input.length);
  }

  // Must come before the shared state update below, which publishes the raised counters.
  mark_completed_counters(novel);
  auto& pending = host.pending_chapter_micro_beats();
  if (count > 0) {
    Json beats = Json::array();
    for (const Beat& beat : chapter.beats) {
      beats.push_back(Json{{"description", beat.description},
                           {"target_words", beat.target_words},
                           {"focus", beat.focus},
                           {"location_id", beat.location_id}});
    }
    // Stores the beats the chapter was written from, under the novel and chapter number. In the
    // branch without beats the entry is erased, so that a plan left from an earlier pass is not
    // taken for this text.
    pending[key] = std::move(beats);
  } else {
    pending.erase(key);
  }
  novel.current_stage = NovelStage::kAuditing;
  // A completed chapter gives its restarts back; a later rewrite of the same number starts
  // counting from zero.
  restarts.erase(key);

  std::string final_text = text_now;
  // The first chapter has no earlier one to connect to. A blank result or an exception leaves the
  // text as it was, so the check can replace the chapter but never empty it.
  if (number > 1 && services.continuity_self_check) {
    host.update_shared_state(novel_id, Json{{"writing_substep", "continuity_check"},
                                            {"writing_substep_label", "衔接度自检"}});
    try {
      const std::string checked = services.continuity_self_check(novel_id, number, final_text);
      if (!text::is_blank(checked)) final_text = text::strip(checked);
    } catch (const std::exception& error) {
      VLOG_DEBUG(log, "[{}] 衔接度自检失败（不影响主流程）: {}", novel_id, error.what());
    }
  }
  host.update_shared_state(
      novel_id, Json{{"current_stage", "auditing"},
                     {"current_auto_chapters", novel.current_auto_chapters},
                     {"current_act", novel.current_act},
                     {"current_chapter_in_act", novel.current_chapter_in_act},
                     {"target_chapters", novel.target_chapters},
                     {"target_words_per_chapter", novel.target_words_per_chapter},
                     {"autopilot_status", std::string(domain::to_text(novel.autopilot_status))}});
  host.update_shared_state(novel_id, Json{{"writing_substep", "chapter_persist"},
                                          {"writing_substep_label", "章节落盘"}});
  host.upsert_chapter_content(novel, chapter.chapter_node, final_text, "completed");
  // Without statistics the cached figures in the shared state are left as they are, not set to
  // zero.
  if (const auto stats = host.read_chapter_stats_ephemeral(novel_id)) {
    host.update_shared_state(novel_id,
                             Json{{"_cached_completed_chapters", stats->completed_chapters},
                                  {"_cached_manuscript_chapters", stats->manuscript_chapters},
                                  {"_cached_total_words", stats->total_words},
                                  {"_cached_current_chapter_number", number}});
  }
  // Deleted only after the completed text was handed over: if that call throws, the copy is still
  // there for the next resume.
  drafts.delete_draft(novel_id, number);
  host.flush_novel(novel);
  // The fallback of 50 serves the log line only; the novel's own target is not changed.
  const int target_chapters = novel.target_chapters > 0 ? novel.target_chapters : 50;
  VLOG_INFO(log, "[{}] 🎉 第 {} 章完成：{} 字 (目标 {} 字，共 {}/{} 章)", novel_id, number,
            char_count(final_text), chapter.target_words, novel.current_auto_chapters,
            target_chapters);
}

}  // namespace vellumor::engine::autopilot::legacy
