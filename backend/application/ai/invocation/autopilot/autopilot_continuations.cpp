/*
 * Turns the text accepted for an autopilot model call into the JSON values a commit returns and,
 * under a policy other than direct, passes the result on to the book. The handlers share one path:
 * parse and check the text, ask parking_for whether the book runs, merge the result into the live
 * record with park, then store the stage and wake the worker. Checks come before parking, so a
 * throw on bad content leaves the live record untouched. The start signal goes last, so that a
 * woken worker can find the parked result. The prose handler also writes the chapter row, and does
 * so before it parks.
 */
#include "application/ai/invocation/autopilot/autopilot_continuations.h"

#include <stdexcept>

#include "application/ai/invocation/autopilot/accepted_content.h"
#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/invocation/contracts/autopilot_contracts.h"
#include "application/novels/chapter_draft_store.h"
#include "application/planning/chapter_planning_policy.h"
#include "application/planning/structure_params.h"
#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm_json/answer_cleaning.h"
#include "infrastructure/llm_json/expected_shape.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/autopilot_progress_store.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

namespace vellumor::application::invocation {
namespace {

using Json = nlohmann::json;

// The function-local static creates the logger on first use, which C++ guards against concurrent
// calls and which avoids depending on static initialisation order.
auto& continuation_log() {
  static auto logger = logging::get_logger("application.ai.invocation.autopilot");
  return logger;
}

// A context that is not an object, a missing key and a null all read as "", so callers need just
// one emptiness test. Values of other types come back as JSON text: the number 12 gives "12".
std::string context_text(const ContinuationContext& context, const char* key) {
  const Json& values = context.session.context;
  if (!values.is_object()) return "";
  const auto found = values.find(key);
  if (found == values.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Zero stands for a missing or unreadable value as well as a real 0. The prose, audit and
// aftermath handlers rely on this when they park for chapter numbers above 0 alone.
int context_int(const ContinuationContext& context, const char* key) {
  const Json& values = context.session.context;
  if (!values.is_object()) return 0;
  const auto found = values.find(key);
  if (found == values.end()) return 0;
  return loose_whole_number(nlohmann::ordered_json(*found)).value_or(0);
}

bool parks(const ContinuationContext& context) {
  return context.session.policy != domain::InvocationPolicy::kDirect;
}

// The accepted text as a JSON object; `code` when it is not one.
Json accepted_object(const ContinuationContext& context, const char* code) {
  // Blank accepted text loads as an empty object and passes this check, so a handler that needs
  // certain members must test for them itself, as outline_partition does with its atoms.
  std::optional<Json> value = load_accepted_json(context.decision.accepted_content);
  if (!value || !value->is_object()) throw std::invalid_argument(code);
  return *value;
}

// The result points into `object`, so the caller must keep that object alive and unchanged while
// using it. A missing member, a wrong type and an empty list all give nullptr, which lets callers
// try a second key with one test.
const Json* non_empty_list(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array() || found->empty()) return nullptr;
  return &*found;
}

// Whether the book's autopilot still runs. The stop route writes the live
// record before the stored row, so either one saying otherwise counts; a book
// whose status cannot be read counts as not running, since waking a stopped
// book is the worse mistake (a held result waits at the review gate instead).
bool book_still_running(const std::string& novel_id) {
  const runtime::Json record = runtime::read_autopilot_shared_state(novel_id);
  // A string other than "running" settles the answer without touching the database. A missing or
  // non-string member settles nothing, and neither does "running": the stored row then decides.
  const auto live = record.find("autopilot_status");
  if (live != record.end() && live->is_string() && live->get<std::string>() != "running")
    return false;
  try {
    return persistence::AutopilotReads(persistence::get_database()).autopilot_status(novel_id) ==
           "running";
  } catch (const std::exception& error) {
    VLOG_WARN(continuation_log(),
              "autopilot continuation could not read the book's status, holding: novel={} error={}",
              novel_id, error.what());
    return false;
  }
}

// Where a non-direct result goes. A running book is set to the stage that
// takes the result and woken; a book the author stopped (or that failed
// out) keeps its status and stage and is not woken: the result waits,
// parked, for the author's next start.
struct Parking {
  std::string novel_id;
  bool running = false;
};

// The status is read once and carried along in the Parking, so park and the stage update act on
// the same answer even if the author stops the book between them.
Parking parking_for(const std::string& novel_id) {
  Parking parking{novel_id, book_still_running(novel_id)};
  if (!parking.running) {
    VLOG_INFO(continuation_log(),
              "[{}] 自动驾驶已停止：AI 结果已保存，等待作者重新启动，不再唤醒自动驾驶", novel_id);
  }
  return parking;
}

// Merges the result and the cleared invocation members into the live record.
void park(const Parking& parking, const std::string& stage, Json fields) {
  // The cleared members form the base and `fields` is laid over them, so a key present in both
  // keeps the handler's value. Starting from the cleared set removes the finished session from the
  // live record in the same write that adds its result.
  Json members = cleared_autopilot_invocation_members();
  members.update(fields);
  // Set after the update, so these two win over the same keys in `fields`. For a held book they
  // are left out of the write altogether, because naming them would change the status or stage the
  // author's stop left behind.
  if (parking.running) {
    members["autopilot_status"] = "running";
    members["current_stage"] = stage;
  }
  // A refused write does not fail the commit: it is logged and the handler carries on to the
  // stored stage.
  if (!runtime::write_autopilot_shared_state(parking.novel_id, runtime::Json(members))) {
    VLOG_DEBUG(continuation_log(), "autopilot continuation shared state publish skipped: novel={}",
               parking.novel_id);
  }
}

// An exception is swallowed here because the handler's result has been handed over by this point,
// and a missed wake-up should not turn the commit into a failure.
void send_start_signal(const std::string& novel_id) {
  try {
    runtime::publish_start_signal(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(continuation_log(), "autopilot continuation start signal skipped: {}", error.what());
  }
}

// The stored stage moves on and the worker is woken. A failed update is
// logged: the live record already says where the book is. A held book keeps
// its stored status and stage and only records the beat it is at.
void resume_stage(const Parking& parking, const std::string& stage,
                  std::optional<int> beat_index = {}) {
  const std::string& novel_id = parking.novel_id;
  // A held book without a beat index has nothing to store, so the database is not opened.
  if (!parking.running && !beat_index) return;
  try {
    // The stage is passed for a running book alone. A held book whose beat 3 was accepted passes
    // no stage and beat index 4.
    persistence::AutopilotProgressStore(persistence::get_database())
        .set_stage(novel_id, parking.running ? std::optional<std::string>(stage) : std::nullopt,
                   beat_index);
  } catch (const std::exception& error) {
    VLOG_WARN(continuation_log(),
              "autopilot continuation failed to resume stage in DB: novel={} stage={} error={}",
              novel_id, stage, error.what());
  }
  // Sent after the row is updated, so a worker that wakes at once reads the new stage. It is also
  // sent when the update failed, since the live record was handled first.
  if (parking.running) send_start_signal(novel_id);
}

// Takes the beats from "atoms", or from "micro_beats" when "atoms" is missing, empty or not a
// list. The chosen list is returned as both `atoms` and `planned_micro_beats`, whichever key the
// answer used.
domain::JsonMap outline_partition(const ContinuationContext& context) {
  const Json plan = accepted_object(context, "autopilot_outline_partition_requires_json_object");
  // The pointer reaches into `plan`, which is const and outlives its uses below.
  const Json* atoms = non_empty_list(plan, "atoms");
  if (!atoms) atoms = non_empty_list(plan, "micro_beats");
  if (!atoms) throw std::invalid_argument("autopilot_outline_partition_requires_non_empty_atoms");
  // Copied as the context holds it, without the conversion context_int does: a string stays a
  // string, and a missing number becomes null rather than 0.
  const Json chapter_number =
      context.session.context.is_object() && context.session.context.contains("chapter_number")
          ? context.session.context["chapter_number"]
          : Json();
  // An absent, non-string or empty mode falls back to the continuation's own key, so the published
  // mode is a non-empty string.
  const auto mode_found = plan.find("mode");
  const std::string mode =
      mode_found != plan.end() && mode_found->is_string() && !mode_found->get<std::string>().empty()
          ? mode_found->get<std::string>()
          : std::string(kOutlinePartitionContinuation);
  const std::string novel_id = context_text(context, "novel_id");
  if (parks(context) && !novel_id.empty()) {
    const Parking parking = parking_for(novel_id);
    park(parking, "writing",
         Json{{"autopilot_pending_chapter_number", chapter_number},
              {"autopilot_pending_chapter_plan", plan},
              {"planned_micro_beats", *atoms},
              {"outline_plan_mode", mode}});
    resume_stage(parking, "writing");
  }
  return Json{{"atoms", *atoms},
              {"chapter_plan", plan},
              {"chapter_number", chapter_number},
              {"planned_micro_beats", *atoms},
              {"outline_plan_mode", mode}};
}

// Accepts three shapes: an object with "parts" or "structure", such an object inside a wrapper,
// and a bare list of parts. They are reduced to one plan whose list sits under "structure".
domain::JsonMap macro_plan(const ContinuationContext& context) {
  std::optional<Json> value = load_accepted_json(context.decision.accepted_content);
  if (!value || !(value->is_object() || value->is_array())) {
    throw std::invalid_argument("autopilot_macro_plan_requires_json_object");
  }
  // A bare list [a, b] becomes {"parts": [a, b]}, so the lookups below deal with objects alone.
  if (value->is_array()) value = Json{{"parts", *value}};
  // A plan wrapped in one extra object ({"result": {"parts": …}}) is read
  // inside its wrapper.
  if (auto inner =
          llm_json::expected_object(nlohmann::ordered_json(*value), {"parts", "structure"}))
    value = Json(*inner);
  // Looked up after the last assignment to `value`, because the pointer reaches into it and a
  // later assignment would leave it dangling. "parts" wins when both keys hold a non-empty list.
  const Json* parts = non_empty_list(*value, "parts");
  if (!parts) parts = non_empty_list(*value, "structure");
  if (!parts) throw std::invalid_argument("autopilot_macro_plan_requires_non_empty_parts");
  const int target = context_int(context, "target_chapters");
  const Json plan{{"success", true},
                  {"structure", *parts},
                  {"quality_metrics", Json::object()},
                  {"generation_time", 0}};
  const std::string novel_id = context_text(context, "novel_id");
  if (parks(context) && !novel_id.empty()) {
    const Parking parking = parking_for(novel_id);
    // The ready flag is written as false because what is parked is a plan whose structure has yet
    // to be stored, as the label tells the author.
    park(parking, "macro_planning",
         Json{{"autopilot_pending_macro_plan", plan},
              {"autopilot_pending_macro_target_chapters", target},
              {"macro_structure_ready", false},
              {"writing_substep", "macro_planning"},
              {"writing_substep_label", "宏观规划 · 等待结构落库"}});
    resume_stage(parking, "macro_planning");
  }
  return Json{{"parts", *parts}, {"macro_plan", plan}, {"target_chapters", target}};
}

// Unwraps the chapter list and checks it against the requested count before anything is parked, so
// a truncated plan fails the commit with its errors named instead of reaching the planning stage.
domain::JsonMap act_plan(const ContinuationContext& context) {
  const std::optional<Json> accepted = load_accepted_json(context.decision.accepted_content);
  if (!accepted || !accepted->is_structured())
    throw std::invalid_argument("autopilot_act_plan_requires_json_object");
  // Read through one wrapper key, or a list holding the plan alone; any other
  // list is not the plan.
  const auto answered = act_plan_chapters(nlohmann::ordered_json(*accepted));
  if (!answered) {
    // The code depends on the shape that was refused: a list that does not hold the plan counts as
    // not being a plan object, while an object without usable chapters is reported as lacking
    // them.
    throw std::invalid_argument(accepted->is_array()
                                    ? "autopilot_act_plan_requires_json_object"
                                    : "autopilot_act_plan_requires_non_empty_chapters");
  }
  const Json plan{{"chapters", Json(*answered)}};
  const Json* chapters = non_empty_list(plan, "chapters");
  if (!chapters) throw std::invalid_argument("autopilot_act_plan_requires_non_empty_chapters");
  // The expected count is 0 when the context has no readable "chapter_count".
  const std::vector<std::string> errors = validate_lightweight_act_plan(
      nlohmann::ordered_json(*chapters), context_int(context, "chapter_count"));
  if (!errors.empty()) {
    std::string joined;
    // Two errors "a" and "b" are joined as "a; b", with no separator before the first.
    for (std::size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + errors[i];
    throw std::invalid_argument("autopilot_act_plan_incomplete_or_truncated: " + joined);
  }
  const std::string novel_id = context_text(context, "novel_id");
  const std::string act_id = context_text(context, "act_id");
  // The act id is required as well as the novel, because the parked chapters are stored beside the
  // id of the act they belong to. Without either one the result is returned but not parked.
  if (parks(context) && !novel_id.empty() && !act_id.empty()) {
    const Parking parking = parking_for(novel_id);
    park(parking, "act_planning",
         Json{{"autopilot_pending_act_plan_id", act_id},
              {"autopilot_pending_act_chapters", *chapters}});
    resume_stage(parking, "act_planning");
  }
  return Json{{"chapters", *chapters},
              {"act_id", act_id},
              {"act_plan", {{"success", true}, {"act_id", act_id}, {"chapters", *chapters}}}};
}

// Expects a running book: unlike resume_stage it sends the signal without testing `running`, and
// prose calls it just for chapters it completes.
void advance_whole_chapter(const Parking& parking, int chapter_number,
                           const ChapterDraftWrite& write) {
  const std::string& novel_id = parking.novel_id;
  // The beat index goes back to 0 because the whole text is in place and no beat of this chapter
  // remains to continue from.
  park(parking, "auditing",
       Json{{"current_beat_index", 0},
            {"current_chapter_number", chapter_number},
            {"accumulated_words", write.word_count},
            {"writing_substep", "audit_pending"},
            {"writing_substep_label", "等待章节审计"}});
  try {
    // The transition flag is false when the chapter was already completed, which lets the store
    // tell a rewrite from a newly finished chapter.
    persistence::AutopilotProgressStore(persistence::get_database())
        .enter_audit(novel_id, write.completed_transition);
  } catch (const std::exception& error) {
    VLOG_WARN(continuation_log(),
              "autopilot continuation failed to advance full chapter: novel={} chapter={} error={}",
              novel_id, chapter_number, error.what());
  }
  send_start_signal(novel_id);
}

// Writes the chapter first, then branches: a completed whole chapter moves on to the audit, a held
// one just clears its session, a repeated beat stays where it is, and another beat advances the
// index. The cleaned text is returned in each case, also when nothing was stored.
domain::JsonMap prose(const ContinuationContext& context) {
  // The accepted text is the model's answer: its courtesy line and sign-off
  // are no part of the chapter, nor of the prose later prompts read back.
  const std::string text = llm_json::clean_prose_answer(context.decision.accepted_content);
  const std::string novel_id = context_text(context, "novel_id");
  const int chapter_number = context_int(context, "chapter_number");
  const int beat_index = context_int(context, "beat_index");
  if (parks(context) && !novel_id.empty() && chapter_number > 0) {
    // This operation replaces the chapter's text; other operations reaching this handler are
    // treated as one beat and appended.
    const bool whole = context.session.operation == "autopilot.chapter.prose";
    const Parking parking = parking_for(novel_id);
    // A whole chapter the author accepts after a stop is kept as a draft: it
    // is the author's text now, not a chapter the autopilot completed, so it
    // is neither counted nor audited, and a later start writes after it.
    const bool completes = whole && parking.running;
    ChapterDraftWrite write;
    try {
      write = write_autopilot_chapter_draft(novel_id, chapter_number, text,
                                            completes ? "completed" : "draft", whole);
    } catch (const std::exception& error) {
      // A lost write must not count as a written beat: the commit fails and
      // the author retries with the beat index where it was.
      VLOG_WARN(
          continuation_log(),
          "autopilot continuation failed to write chapter draft: novel={} chapter={} error={}",
          novel_id, chapter_number, error.what());
      throw std::runtime_error(std::string("autopilot_chapter_draft_write_failed: ") +
                               error.what());
    }
    if (whole) {
      if (completes) {
        advance_whole_chapter(parking, chapter_number, write);
      } else {
        // Reached with a stopped book, so "writing" is not published. The text is in the chapter
        // row, which leaves the session members to clear and no result to park.
        park(parking, "writing", Json::object());
      }
    } else if (write.duplicate_content) {
      // The beat's text already ends the chapter, so the beat index is left out of both writes.
      // Counting a repeated commit again would skip a beat.
      park(parking, "writing",
           Json{{"current_chapter_number", chapter_number},
                {"accumulated_words", write.word_count}});
      resume_stage(parking, "writing");
    } else {
      // Accepting beat 2 publishes and stores 3. The index goes to resume_stage even for a held
      // book, so a later start does not write the accepted beat again.
      const int next = beat_index + 1;
      park(parking, "writing",
           Json{{"current_beat_index", next},
                {"current_chapter_number", chapter_number},
                {"accumulated_words", write.word_count}});
      resume_stage(parking, "writing", next);
    }
  }
  return Json{{"content", text},
              {"beat_content", text},
              {"chapter_number", chapter_number},
              {"beat_index", beat_index}};
}

domain::JsonMap audit(const ContinuationContext& context) {
  const Json report = accepted_object(context, "autopilot_audit_requires_json_object");
  const std::string novel_id = context_text(context, "novel_id");
  const int chapter_number = context_int(context, "chapter_number");
  if (parks(context) && !novel_id.empty() && chapter_number > 0) {
    const Parking parking = parking_for(novel_id);
    park(parking, "auditing",
         Json{{"autopilot_pending_audit_chapter_number", chapter_number},
              {"autopilot_pending_audit_report", report}});
    resume_stage(parking, "auditing");
  }
  // The flags are copied as the report gives them, and an absent member becomes an empty list so
  // that the returned key exists.
  const auto flags = report.find("risk_flags");
  return Json{{"chapter_audit_report", report},
              {"chapter.audit.report", report},
              {"chapter.audit.risk_flags", flags != report.end() ? *flags : Json::array()}};
}

// Reads the answer as a JSON object first and as Markdown sections second. Both give a payload
// with the same role, so the parking and the returned values below do not depend on the form.
domain::JsonMap aftermath(const ContinuationContext& context) {
  std::optional<Json> value = load_accepted_json(context.decision.accepted_content);
  Json payload;
  // Blank text loads as an empty object and takes this branch, so the Markdown reader sees just
  // text that is unparseable or holds another JSON type, such as a list.
  if (value && value->is_object()) {
    payload = *value;
  } else {
    payload = parse_aftermath_markdown(context.decision.accepted_content);
    // The Markdown reader returns an object even when it recognises no section, so a blank summary
    // is the sign that the text was in neither form.
    if (text::strip(payload["summary"].get<std::string>()).empty()) {
      throw std::invalid_argument("autopilot_aftermath_requires_json_object");
    }
  }
  const std::string novel_id = context_text(context, "novel_id");
  const int chapter_number = context_int(context, "chapter_number");
  if (parks(context) && !novel_id.empty() && chapter_number > 0) {
    const Parking parking = parking_for(novel_id);
    park(parking, "auditing",
         Json{{"autopilot_pending_aftermath_chapter_number", chapter_number},
              {"autopilot_pending_aftermath_payload", payload}});
    // The payload is taken in the same stage as the audit report, so the stage stays "auditing".
    resume_stage(parking, "auditing");
  }
  return Json{
      {"chapter_aftermath", payload},
      {"chapter.summary", json_fields::member_or(payload, "summary", "")},
      {"chapter.state_delta", json_fields::member_or(payload, "state_delta", Json::object())},
      {"chapter.foreshadow_updates",
       json_fields::member_or(payload, "foreshadow_updates", Json::array())}};
}

// The size test must come first: the sizes are unsigned, and subtracting a longer tail would wrap
// to a huge offset.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Works on stripped texts, so a difference in outer whitespace is no new content. The row is read
// first, and the stored text and status decide between skipping, updating and inserting.
ChapterDraftWrite write_autopilot_chapter_draft(const std::string& novel_id, int chapter_number,
                                                const std::string& text, const std::string& status,
                                                bool replace) {
  auto& db = persistence::get_database();
  persistence::AutopilotProgressStore rows(db);
  const auto row = rows.find_chapter(novel_id, chapter_number);
  const bool exists = row.has_value();
  const std::string prior = exists && (*row)["content"].is_string()
                                ? text::strip((*row)["content"].get<std::string>())
                                : "";
  const std::string prior_status =
      exists && (*row)["status"].is_string() ? (*row)["status"].get<std::string>() : "";
  const std::string addition = text::strip(text);

  ChapterDraftWrite report;
  // The report carries the stored text's length and status, so a caller publishing the word count
  // keeps the chapter's real total rather than 0.
  if (addition.empty()) {
    report.skipped = true;
    report.reason = replace ? "empty_content_refuses_overwrite" : "empty_content_refuses_append";
    report.word_count = static_cast<long long>(text::code_point_length(prior));
    report.status = prior_status;
    return report;
  }
  bool duplicate = false;
  std::string merged;
  if (replace) {
    merged = addition;
    duplicate = addition == prior;
  } else {
    // The last test is the widest: with "A\n\nB" or "AB" stored, adding "B" counts as a repeat.
    // Only the end is compared, so text equal to an earlier beat is appended again.
    duplicate = !prior.empty() && (prior == addition || ends_with(prior, "\n\n" + addition) ||
                                   ends_with(prior, addition));
    // With "A" stored, adding "B" gives "A\n\nB"; an empty chapter takes the addition without a
    // leading blank line.
    merged = duplicate ? prior : prior.empty() ? addition : prior + "\n\n" + addition;
  }
  // Counts code points, not bytes, so a Chinese character counts as one. The blank lines between
  // beats are included: "A\n\nB" counts 4.
  report.word_count = static_cast<long long>(text::code_point_length(merged));
  report.duplicate_content = duplicate;
  // In replace mode the same text is still written when the status differs, because a draft
  // accepted unchanged as "completed" must change its row. A repeated beat leaves text and status
  // alone.
  if (duplicate && exists && (!replace || prior_status == status)) {
    report.skipped = true;
    report.reason = "duplicate_content";
    report.status = prior_status;
    return report;
  }
  // An unfinished chapter stays the autopilot's to take up again.
  const bool unfinished = status != "completed";
  if (exists) {
    // A whole chapter accepted over text the chapter already held keeps that
    // text as a version the author can restore.
    if (replace && !prior.empty() && prior != merged) {
      // Must run before the update, which overwrites the old text. An exception here leaves the
      // chapter as it was.
      keep_text_before_rewrite(db, novel_id, chapter_number, prior);
    }
    rows.update_chapter(novel_id, chapter_number, merged, status, report.word_count, unfinished);
    report.action = "updated";
  } else {
    rows.insert_chapter(novel_id, chapter_number, merged, status, report.word_count, unfinished);
    report.action = "inserted";
  }
  report.status = status;
  // True when no row existed or its status was something else; completing a completed chapter
  // again gives false, so it is not treated as a new completion.
  report.completed_transition = status == "completed" && prior_status != "completed";
  return report;
}

// Both whole chapters and single beats go through the one prose key; the handler tells them apart
// by the session's operation.
void register_autopilot_continuations(ContinuationRegistry& registry) {
  registry.register_handler(kOutlinePartitionContinuation, outline_partition);
  registry.register_handler(kMacroPlanContinuation, macro_plan);
  registry.register_handler(kActPlanContinuation, act_plan);
  registry.register_handler(kAutopilotChapterProseContinuation, prose);
  registry.register_handler(kAuditContinuation, audit);
  registry.register_handler(kAftermathContinuation, aftermath);
}

}  // namespace vellumor::application::invocation
