/*
 * Runs the follow-up work after a chapter is saved and reports it as one JSON object of flags.
 * Each step depends on an optional collaborator and is skipped when that is not set. Most steps
 * run through one wrapper that logs an exception and lets the next step go on. Order matters,
 * because governance and the evolution snapshot are given the flags gathered so far. The public
 * entry rejects blank text and serialises runs per novel before handing over to the steps; the
 * guardrail step also writes a trace record.
 */
#include "engine/runtime/analysis/chapter_aftermath_pipeline.h"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/storyline/confluence_point.h"
#include "domain/storyline/storyline_repository.h"
#include "engine/core/ports/trace_port.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::analysis {

namespace {

auto& aftermath_log() {
  static auto log = logging::get_logger("engine.analysis.aftermath");
  return log;
}

constexpr std::size_t kTraceSummaryChars = 200;
constexpr std::size_t kTraceViolationChars = 120;
constexpr std::size_t kTraceViolationLimit = 20;

// Runs of one novel take turns: a fixed set of locks chosen by the novel
// id's hash, so the set does not grow with the number of books.
std::mutex& novel_turn(const std::string& novel_id) {
  static std::array<std::mutex, 64> turns;
  // The same id always gets the same lock, while different novels may share one: hashes 5 and 69
  // both fall on slot 5, so those two books wait for each other.
  return turns[std::hash<std::string>{}(novel_id) % turns.size()];
}

// Reads a loosely typed answer as yes or no. A missing key, null, false, 0, "" and an empty list
// or object are false, everything else is true, even the text "false". On a value that is not an
// object, find returns end(), so the answer is false as well.
bool truth(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

Json value_or_null(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? Json() : *it;
}

// Text for log and trace lines only. Other values are dumped as JSON, so a string appears in
// quotes.
std::string flag_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

}  // namespace

// False means a step has not succeeded, null that a value is not known. Keys such as "voice_mode",
// "governance_report" or "prop_sync" are not listed, as they appear only once their step sets
// them; readers must allow for their absence.
Json initial_aftermath_flags() {
  return Json{{"drift_alert", false},
              {"similarity_score", nullptr},
              {"narrative_sync_ok", false},
              {"vector_stored", false},
              {"foreshadow_stored", false},
              {"triples_extracted", false},
              {"causal_edges_stored", false},
              {"character_mutations_stored", false},
              {"debt_updated", false},
              {"bridge_extracted", false},
              {"guardrail_passed", nullptr},
              {"guardrail_score", nullptr},
              {"evolution_snapshot_ok", false},
              {"evolution_snapshot_id", nullptr},
              {"character_reconcile_ok", false},
              {"character_reconcile", nullptr}};
}

std::vector<std::string> trace_violation_texts(const Json& report) {
  std::vector<std::string> texts;
  const auto violations = report.find("violations");
  if (violations == report.end() || !violations->is_array()) return texts;
  for (const auto& violation : *violations) {
    // The limit counts texts kept, not entries visited: with 3 entries lacking a description
    // followed by 25 that have one, the result is the first 20 of those 25.
    if (texts.size() >= kTraceViolationLimit) break;
    if (!violation.is_object()) continue;
    const auto description = violation.find("description");
    if (description == violation.end() || !description->is_string() ||
        description->get<std::string>().empty()) {
      continue;
    }
    texts.push_back(text::head(description->get<std::string>(), kTraceViolationChars));
  }
  return texts;
}

ChapterAftermathPipeline::ChapterAftermathPipeline(AftermathCollaborators collaborators)
    : c_(std::move(collaborators)) {}

// Tells which collaborators are not set, by name, without running anything. "guardrail_snapshot"
// and "trace_store" are used only inside the guardrail step, so having them without "guardrail"
// has no effect.
std::vector<std::string> ChapterAftermathPipeline::absent_collaborators() const {
  std::vector<std::string> absent;
  const auto note = [&absent](bool present, const char* name) {
    if (!present) absent.emplace_back(name);
  };
  note(static_cast<bool>(c_.bridge), "chapter_bridge");
  note(static_cast<bool>(c_.narrative_sync), "narrative_sync");
  note(static_cast<bool>(c_.chapter_state), "chapter_state");
  note(static_cast<bool>(c_.character_reconcile), "character_narrative_kernel");
  note(c_.voice != nullptr, "voice_drift_service");
  note(static_cast<bool>(c_.infer_kg), "knowledge_graph_inference");
  note(static_cast<bool>(c_.guardrail), "guardrail");
  note(static_cast<bool>(c_.guardrail_snapshot), "guardrail_snapshot");
  note(c_.trace_store != nullptr, "trace_store");
  note(static_cast<bool>(c_.governance), "narrative_governance");
  note(static_cast<bool>(c_.evolution_snapshot), "evolution_snapshot_service");
  note(static_cast<bool>(c_.worldline_checkpoint), "unified_checkpoint_service");
  note(static_cast<bool>(c_.prop_sync), "prop_lifecycle_syncer");
  note(static_cast<bool>(c_.memory), "memory_engine");
  note(c_.confluence_points != nullptr, "confluence_points");
  return absent;
}

Json ChapterAftermathPipeline::run_after_chapter_saved(const std::string& novel_id,
                                                       int chapter_number,
                                                       const std::string& content,
                                                       const Json* micro_beats) {
  // Checked before the lock, so a blank chapter never waits for another run. The caller still gets
  // an object with the usual keys, all at their starting values.
  if (text::is_blank(content)) {
    VLOG_DEBUG(aftermath_log(), "aftermath 跳过：正文为空 novel={} ch={}", novel_id,
               chapter_number);
    return initial_aftermath_flags();
  }
  // Held for the whole run, model calls included, so a second save of the same novel waits for the
  // first to finish. The mutex is not recursive: a collaborator must not call back into this
  // method on the same thread.
  std::lock_guard<std::mutex> turn(novel_turn(novel_id));
  // A digest is background work: its model calls' spans are stored together
  // when it ends.
  llm::SpanBatch spans;
  return run_steps(novel_id, chapter_number, content, micro_beats);
}

Json ChapterAftermathPipeline::run_steps(const std::string& novel_id, int chapter_number,
                                         const std::string& content, const Json* micro_beats) {
  Json flags = initial_aftermath_flags();
  auto& log = aftermath_log();
  // Runs one step and turns whatever it throws into a warning. Flags the step set before throwing
  // stay set, so a step should write a success flag only after the work it stands for.
  const auto guarded = [&](const char* failure, const auto& step) {
    try {
      step();
    } catch (const std::exception& error) {
      VLOG_WARN(log, "{} novel={} ch={}: {}", failure, novel_id, chapter_number,
                text::error_text(error));
    } catch (...) {
      VLOG_WARN(log, "{} novel={} ch={}: unknown error", failure, novel_id, chapter_number);
    }
  };

  // 1. The bridge of the chapter's end.
  if (c_.bridge) {
    guarded("章节桥段提取失败", [&] {
      c_.bridge(novel_id, chapter_number, content);
      // Reached only when the call returned; a throw leaves the starting value false.
      flags["bridge_extracted"] = true;
    });
  }

  // 2. Narrative synchronisation.
  if (c_.narrative_sync) {
    guarded("叙事同步/向量失败", [&] {
      const Json sync = c_.narrative_sync(novel_id, chapter_number, content, micro_beats);
      // Says only that the call returned. The details below come from its answer, and a key
      // missing there becomes false.
      flags["narrative_sync_ok"] = true;
      for (const char* key :
           {"vector_stored", "foreshadow_stored", "triples_extracted", "causal_edges_stored",
            "character_mutations_stored", "debt_updated"}) {
        flags[key] = truth(sync, key);
      }
      flags["tension_composite"] = value_or_null(sync, "tension_composite");
      // A sync whose extraction failed still "returned": the callers' checks
      // need to know it learnt nothing.
      if (const auto extracted = sync.find("bundle_extracted"); extracted != sync.end()) {
        // Copied only when the answer has the key, so callers can tell "not reported" from false;
        // a value that is not a boolean counts as false.
        flags["bundle_extracted"] = extracted->is_boolean() && extracted->get<bool>();
      }
    });
  }

  // 2b. The chapter's extracted state into the bible, foreshadowing,
  // timeline and storylines, once per stored text.
  if (c_.chapter_state) {
    // Set before the guarded call: false then means that the step exists but failed or applied
    // nothing, while a missing key means there is no such collaborator.
    flags["chapter_state_applied"] = false;
    guarded("章节状态应用失败", [&] {
      Json outcome = c_.chapter_state(novel_id, chapter_number, content);
      flags["chapter_state_applied"] = truth(outcome, "applied");
      VLOG_DEBUG(log, "章节状态 novel={} ch={} result={}", novel_id, chapter_number,
                 outcome.dump());
      // Moved last, after the flag and the log line have read it.
      flags["chapter_state"] = std::move(outcome);
    });
  }

  // 3. Character reconciliation.
  if (c_.character_reconcile) {
    guarded("角色叙事对账失败", [&] {
      Json result = c_.character_reconcile(novel_id, chapter_number, content);
      // Must come before the move on the next line, which leaves `result` without its content.
      flags["character_reconcile_ok"] = truth(result, "checked");
      flags["character_reconcile"] = std::move(result);
    });
  }

  // 4. Voice scoring.
  if (c_.voice) {
    guarded("文风评分失败", [&] {
      const Json result =
          c_.voice->score_chapter_async(novel_id, chapter_number, content, std::nullopt);
      flags["drift_alert"] = truth(result, "drift_alert");
      flags["similarity_score"] = value_or_null(result, "similarity_score");
      const auto mode = result.find("mode");
      // An answer without a textual mode is recorded as "statistics", so the log line below can
      // read the flag as a string.
      flags["voice_mode"] =
          mode != result.end() && mode->is_string() ? mode->get<std::string>() : "statistics";
      VLOG_DEBUG(log, "文风评分完成 novel={} ch={} mode={} drift={}", novel_id, chapter_number,
                 flags["voice_mode"].get<std::string>(), flag_text(flags["drift_alert"]));
    });
  }

  // 5. Rule triples from the chapter's elements (no flag records it).
  if (c_.infer_kg) {
    try {
      const auto inferred = c_.infer_kg(novel_id, chapter_number);
      // An empty optional means the chapter has no story node; a count of zero is a completed
      // inference that found nothing new.
      if (!inferred) {
        VLOG_DEBUG(log, "KG 推断跳过：章节 {} 无故事节点 novel={}", chapter_number, novel_id);
      } else {
        VLOG_DEBUG(log, "KG 推断完成 novel={} ch={} 新三元组={}", novel_id, chapter_number,
                   *inferred);
      }
    } catch (const std::exception& error) {
      VLOG_WARN(log, "KG 推断失败 novel={} ch={}: {}", novel_id, chapter_number,
                text::error_text(error));
    }
  }

  // 6. Guardrail, its snapshot and the engine record.
  if (c_.guardrail)
    guarded("自动护栏/溯源失败", [&] { guardrail_step(novel_id, chapter_number, content, flags); });

  // 7. Governance gets a copy: its own changes stay out of the result.
  if (c_.governance) {
    guarded("叙事治理评估失败", [&] {
      // Sees the flags of the steps above, such as the guardrail verdict and the voice drift, but
      // nothing from the steps below.
      const Json report = c_.governance(novel_id, chapter_number, content, Json(flags));
      flags["governance_report"] = report;
      flags["governance_severity"] = value_or_null(report, "severity");
      flags["governance_should_pause"] = truth(report, "should_pause_autopilot");
    });
  }

  // 8. Evolution snapshot on "main".
  if (c_.evolution_snapshot) {
    guarded("[Evolution] 快照创建失败（非致命）", [&] {
      // Placed after governance so that its copy of the flags also holds the governance report,
      // severity and pause flag.
      const Json snapshot = c_.evolution_snapshot(novel_id, chapter_number, content, Json(flags));
      const auto status = snapshot.find("status");
      const std::string state =
          status != snapshot.end() && status->is_string() ? status->get<std::string>() : "";
      // Only the status "active" counts as success; a missing or non-text status reads as "". The
      // id is recorded in either case, so an id alone does not prove a usable snapshot.
      flags["evolution_snapshot_ok"] = state == "active";
      flags["evolution_snapshot_id"] = value_or_null(snapshot, "snapshot_id");
      VLOG_DEBUG(log, "[Evolution] snapshot novel={} ch={} id={} status={}", novel_id,
                 chapter_number, flag_text(flags["evolution_snapshot_id"]), state);
    });
  }

  // 9. Worldline checkpoint.
  if (c_.worldline_checkpoint) {
    guarded("[Worldline] 自动 checkpoint 失败（非致命）", [&] {
      const std::string id = c_.worldline_checkpoint(novel_id, chapter_number);
      // This key exists only after a checkpoint call that returned; there is no false or null form
      // of it.
      flags["worldline_checkpoint_id"] = id;
      VLOG_DEBUG(log, "[Worldline] CHAPTER checkpoint novel={} ch={} id={}", novel_id,
                 chapter_number, id);
    });
  }

  // 10. Prop lifecycle.
  if (c_.prop_sync) {
    guarded("[PropSync] 失败（非致命）", [&] {
      Json summary = c_.prop_sync(novel_id, chapter_number, content);
      VLOG_DEBUG(log, "[PropSync] 完成 novel={} ch={} result={}", novel_id, chapter_number,
                 summary.dump());
      // The whole summary goes into the result, after the log line has dumped it.
      flags["prop_sync"] = std::move(summary);
    });
  }

  // The completed beats and revealed clues follow the stored text (a draft
  // that was never saved teaches nothing; no flag records it).
  if (c_.memory) {
    guarded("MemoryEngine 章后回写失败", [&] {
      const Json delta = c_.memory(novel_id, chapter_number, content);
      // These errors come back inside the answer rather than as an exception, so the wrapper would
      // not notice them. Each one gets its own warning, and an entry that is not text is logged as
      // JSON.
      const auto errors = delta.find("errors");
      if (errors != delta.end() && errors->is_array()) {
        for (const auto& error : *errors) {
          VLOG_WARN(log, "MemoryEngine 章后回写失败 novel={} ch={}: {}", novel_id, chapter_number,
                    error.is_string() ? error.get<std::string>() : error.dump());
        }
      }
      VLOG_DEBUG(log, "MemoryEngine 章后回写 novel={} ch={} delta={}", novel_id, chapter_number,
                 delta.dump());
    });
  }

  // 11. Confluence points that this chapter should close: told, not changed.
  if (c_.confluence_points) {
    try {
      for (const auto& point : c_.confluence_points->get_by_novel_id(novel_id)) {
        // Only unresolved points aimed at exactly this chapter are reported; one missed at an
        // earlier chapter is not brought up again here.
        if (point.target_chapter != chapter_number || point.resolved) continue;
        VLOG_INFO(log, "[汇流点] 第{}章完成，汇流点 {} (source={} → target={}) 建议标记为 resolved",
                  chapter_number, point.id(), point.source_storyline_id, point.target_storyline_id);
      }
    } catch (const std::exception& error) {
      VLOG_WARN(log, "汇流点检查失败（非致命）: {}", text::error_text(error));
    }
  }
  return flags;
}

// Runs the guardrail, then stores its snapshot, then its trace record. The flags are written
// straight after the check, so an error in either store reaches the wrapper in run_steps without
// losing the verdict and score.
void ChapterAftermathPipeline::guardrail_step(const std::string& novel_id, int chapter_number,
                                              const std::string& content, Json& flags) {
  // A steady clock, so a change of the system time cannot distort the duration. It covers the
  // guardrail call alone, not the snapshot or the trace.
  const auto started = std::chrono::steady_clock::now();
  const Json report =
      c_.guardrail(novel_id, content, "第" + std::to_string(chapter_number) + "章（保存后自动）");
  const long long elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
  flags["guardrail_passed"] = truth(report, "passed");
  flags["guardrail_score"] = value_or_null(report, "overall_score");
  // Comes before the trace store check, so the snapshot is kept even where no traces are recorded.
  if (c_.guardrail_snapshot) c_.guardrail_snapshot(novel_id, chapter_number, report);
  if (!c_.trace_store) return;

  const auto score_it = report.find("overall_score");
  // The record needs a number, so a missing or non-numeric score becomes 0.0 here, while the flag
  // above keeps null or the value as reported.
  const double score =
      score_it != report.end() && score_it->is_number() ? score_it->get<double>() : 0.0;
  const auto violations = report.find("violations");
  // Counts every entry of the list, unlike the texts stored below: 25 usable violations give
  // viol=25 and 20 texts.
  const std::size_t violation_count =
      violations != report.end() && violations->is_array() ? violations->size() : 0;
  TraceRecord record;
  record.trace_id = ids::uuid4();
  record.node_type = "guardrail";
  record.operation = "chapter_after_save";
  // For novel "n1", chapter 12 and 3000 code points of text this gives "n1 ch12 len=3000".
  record.input_summary = text::head(novel_id + " ch" + std::to_string(chapter_number) +
                                        " len=" + std::to_string(text::code_point_length(content)),
                                    kTraceSummaryChars);
  record.output_summary =
      text::head(fmt::format("passed={} score={} viol={}",
                             flag_text(value_or_null(report, "passed")), score, violation_count),
                 kTraceSummaryChars);
  record.score = score;
  record.violations = trace_violation_texts(report);
  record.duration_ms = elapsed_ms;
  record.timestamp = timestamps::iso_utc_with_offset();
  record.novel_id = novel_id;
  c_.trace_store->record(record);
}

}  // namespace vellumor::engine::analysis
