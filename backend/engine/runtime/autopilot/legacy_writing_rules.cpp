/*
 * Computes the beat writer's decisions from arguments alone and hands them back as plain values,
 * so a caller has to act on them. For a pass, decide_resume picks the start beat from the stored
 * state, and decide_completion later weighs the written text against chapter_length_thresholds and
 * the beats done. The text helpers widen UTF-8 to code points before they look at single
 * characters. build_adopted_chapter_plan is separate from that flow: it turns a JSON answer,
 * strict or loose, into a chapter plan.
 */
#include "engine/runtime/autopilot/legacy_writing_rules.h"

#include <algorithm>
#include <cmath>

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/chapter/length_floor.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::autopilot {

namespace {

using Json = nlohmann::ordered_json;
using application::chapter_craft::ChapterExecutionPlan;
using application::chapter_craft::PlanAtomSpec;
using application::chapter_craft::PlanningEnvelope;

constexpr char kAdoptedMode[] = "autopilot_invocation";
constexpr char kAdoptedEmptyMode[] = "autopilot_invocation_empty_fallback";
constexpr char kAdoptedOutlineFallback[] = "按本章大纲推进";

// The atom fields a map entry carries into the extensions when not empty.
constexpr const char* kAdoptedAtomFields[] = {
    "function",        "focus",        "visible_action",  "conflict",      "delta",
    "handoff_to_next", "pov",          "cast_refs",       "location_refs", "prop_refs",
    "knowledge_refs",  "must_include", "must_not_include"};

// Numbers and booleans count as filled, so a 0 or false in an adopted atom is still carried over;
// a string of spaces is filled too, since nothing is trimmed here.
bool legacy_json_is_empty(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// The order of the keys is their priority. A value that is not text, or is blank after trimming,
// passes the turn to the next key: {"intent": " ", "summary": "逃离"} gives "逃离".
std::string legacy_first_intent(const Json& entry) {
  for (const char* key : {"intent", "summary", "description", "purpose"}) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) continue;
    const std::string value = text::strip(found->get<std::string>());
    if (!value.empty()) return value;
  }
  return "";
}

bool is_clean_end_char(char32_t c) {
  static const std::u32string kEnders = U"。！？…）】》\"'』」";
  return kEnders.find(c) != std::u32string::npos;
}

}  // namespace

const char* const kBufferChapterInstruction =
    "本章是高潮之后的余韵章：节奏放缓，但叙事的推进力不能断。写人物如何消化刚刚发生的巨大冲击——震惊"
    "、失去或收获；"
    "写周围各方势力对主角的态度看得见地发生变化；在余波之中浮出新的暗线、线索或威胁，让读者继续期待"
    "下一步，"
    "而不是落入闲坐聊天、喝茶叙旧式的断裂。";

// Three limits are cut down to whole characters and one is rounded up. A target of 2001 gives
// minimum 1440 (from 1440.72), good 1760 (1760.88), floor 1240 (1240.62) and resume 1401 (1400.7).
ChapterLengthThresholds chapter_length_thresholds(int target_words) {
  ChapterLengthThresholds out;
  out.minimum = static_cast<int>(0.72 * target_words);
  out.good = static_cast<int>(0.88 * target_words);
  out.floor = static_cast<int>(0.62 * target_words);
  // The tiny subtraction keeps a product that floating point puts a hair above a whole number from
  // being rounded up to the next one.
  out.resume = static_cast<int>(std::ceil(0.7 * target_words - 1e-9));
  return out;
}

bool is_buffer_chapter(int last_chapter_tension) {
  return last_chapter_tension >= kBufferTensionThreshold;
}

std::string chapter_outline_text(const std::optional<std::string>& outline,
                                 const std::optional<std::string>& description,
                                 const std::string& title) {
  // Emptiness is tested without trimming, so an outline of spaces still wins over the description.
  if (outline && !outline->empty()) return *outline;
  if (description && !description->empty()) return *description;
  return title;
}

std::vector<std::string> usable_beat_sections(const std::vector<std::string>& sections) {
  std::vector<std::string> usable;
  for (const auto& section : sections) {
    if (!section.empty()) usable.push_back(section);
  }
  return usable;
}

std::string wrap_with_beat_sections(const std::string& outline,
                                    const std::vector<std::string>& sections) {
  const std::string joined = text::join(usable_beat_sections(sections), "\n");
  // Catches sections made of whitespace, which usable_beat_sections lets through, as well as an
  // empty list.
  if (text::is_blank(joined)) return outline;
  return std::string(kBeatSectionsMarker) + "\n" + joined + "\n\n" + kChapterOutlineMarker + "\n" +
         outline;
}

std::string wrap_as_buffer_chapter(const std::string& outline) {
  return std::string(kBufferChapterMarker) + outline + "。" + kBufferChapterInstruction;
}

bool has_clean_sentence_end(std::string_view text) {
  // Widened first, because the last byte of UTF-8 text is just a part of a Chinese punctuation
  // mark. Blank text has no clean end.
  const std::u32string trimmed = text::to_u32(text::strip(text));
  return !trimmed.empty() && is_clean_end_char(trimmed.back());
}

std::string truncate_stopped_draft(std::string_view text) {
  const std::string trimmed = text::strip(text);
  if (trimmed.empty() || has_clean_sentence_end(trimmed)) return trimmed;
  const std::u32string wide = text::to_u32(trimmed);
  // Closing quotes and brackets count as a clean end but are not cut points, so this set is
  // smaller than the one in is_clean_end_char.
  const std::size_t last = wide.find_last_of(U"。！？…");
  if (last == std::u32string::npos) return trimmed;
  // Keeps the whole draft when a cut would cost too much. With 100 characters and the last mark at
  // index 40 the text stays as it is; at index 41 the first 42 characters remain.
  if (static_cast<double>(last) <= kStopTruncationShare * static_cast<double>(wide.size()))
    return trimmed;
  return text::to_utf8(std::u32string_view(wide).substr(0, last + 1));
}

// The cases run from most to least settled: a completed row, then text that is long enough, then
// the beat position. What falls through all of them keeps the default action kWrite, and the flags
// tell the caller why the position was changed.
ResumeDecision decide_resume(const ResumeInput& input) {
  ResumeDecision out;
  out.start_beat = input.current_beat_index;
  out.beat_index = input.current_beat_index;
  out.beats_completed = input.beats_completed;
  if (input.row_status == "completed") {
    out.action = input.already_audited ? ResumeAction::kDoneAudited : ResumeAction::kToAudit;
    return out;
  }
  const bool has_beats = input.beat_count > 0;
  // The test for stored text comes first because a target of 0 would otherwise make an empty
  // chapter count as long enough.
  if (input.stored_length > 0 &&
      static_cast<double>(input.stored_length) >= 0.7 * static_cast<double>(input.target_words)) {
    if (input.already_audited) {
      out.action = ResumeAction::kForceCompletedRow;
      return out;
    }
    // Length alone does not finish a chapter: at index 3 of 5 beats the pass goes on writing, even
    // with the 70 % reached.
    if (has_beats && input.current_beat_index < input.beat_count) {
      out.long_with_beats_left = true;
    } else {
      out.action = ResumeAction::kCompleteStoredText;
      return out;
    }
  }
  // Reaching this point means there is still work, so the finished flag can't stand. With 5 beats
  // an index of 7 is pulled back to 5, and index 0 together with the flag is read as all beats
  // written, giving start beat 5.
  if (out.beats_completed) {
    out.cleared_beats_completed = true;
    out.beats_completed = false;
    if (out.beat_index > input.beat_count) out.beat_index = input.beat_count;
    out.start_beat = out.beat_index != 0 ? out.beat_index : input.beat_count;
  }
  // No beat is left to write from here. Stored text is kept by parking both positions at the
  // count; without text the beats have left nothing behind, so the chapter starts again at beat 0.
  if (has_beats && out.start_beat >= input.beat_count) {
    if (input.stored_length > 0) {
      out.beats_exhausted_with_text = true;
      out.beat_index = input.beat_count;
      out.start_beat = input.beat_count;
    } else {
      out.reset_past_count = true;
      out.beat_index = 0;
      out.start_beat = 0;
      out.beats_completed = false;
    }
  }
  return out;
}

// The length picks one of three bands and the first matching rule in it wins. For a target of 2500
// the bands are below 1800, 1800 to 2199, and 2200 or more.
CompletionDecision decide_completion(const CompletionInput& input) {
  const ChapterLengthThresholds limits = chapter_length_thresholds(input.target_words);
  const bool has_beats = input.beat_count > 0;
  // The divisor is at least 1, so a chapter without beats doesn't divide by zero. With none done
  // its coverage is 0, which is why has_beats is tested on its own below.
  const double coverage =
      static_cast<double>(input.beats_done) / static_cast<double>(std::max(input.beat_count, 1));
  const bool covered = coverage >= 1.0;
  if (input.length < limits.minimum) {
    // Stands before the restart rule, so a nearly long enough chapter with its beats done isn't
    // thrown back. At target 2500 a cleanly ended text of 1600 characters completes here, one of
    // 1500 does not.
    if (has_beats && covered && input.clean_end && input.length >= limits.floor) {
      return {CompletionAction::kComplete, "exception"};
    }
    if (input.exhausted && input.length > 0) {
      // Restart counts 0 and 1 allow another round; at 2 the chapter must complete or fail, which
      // ends the loop.
      if (input.restarts_so_far < kBeatMaxRewrite) return {CompletionAction::kRestart, "restart"};
      // The loop is broken by completing a text that is merely short, never
      // one far below the target.
      if (domain::far_below_target(input.words, input.target_words))
        return {CompletionAction::kFail, "far_below_target"};
      return {CompletionAction::kComplete, "forced"};
    }
    return {CompletionAction::kStayDraft, "short"};
  }
  // From this length on a clean ending is no longer asked for; just missing beats hold the chapter
  // back.
  if (input.length >= limits.good) {
    if (has_beats && !covered) return {CompletionAction::kStayDraft, "beats_missing"};
    return {CompletionAction::kComplete, "good"};
  }
  if (!has_beats && input.clean_end) return {CompletionAction::kComplete, "no_beats"};
  // This rule and the suspense rule complete under conditions that "elastic" would also accept.
  // They stand before it so that the more specific name is reported.
  if (input.high_energy_beat && input.clean_end && covered)
    return {CompletionAction::kComplete, "high_energy"};
  if (input.suspense_ending && input.clean_end && covered)
    return {CompletionAction::kComplete, "suspense"};
  if (covered && input.clean_end) return {CompletionAction::kComplete, "elastic"};
  return {CompletionAction::kStayDraft, "unmet"};
}

// Trimming first gives outlines that differ just in surrounding whitespace the same hash.
std::string outline_hash(std::string_view outline) {
  return ids::sha256_hex(text::strip(outline)).substr(0, 16);
}

ChapterExecutionPlan build_adopted_chapter_plan(const Json& payload, const std::string& outline,
                                                int target_words, const std::string& novel_id,
                                                int chapter_number) {
  const auto version = payload.find("schema_version");
  // Both marks of a full plan are required before the strict parse is tried. A plan that parses is
  // returned unchanged, so the outline, target and chapter number given by the caller have no
  // effect on it.
  if (version != payload.end() && version->is_string() && !version->get<std::string>().empty() &&
      payload.contains("envelope")) {
    try {
      return application::chapter_craft::plan_from_json(payload);
    } catch (const std::exception&) {
      VLOG_DEBUG(logging::get_logger(logging::kAutopilotDaemonLogger),
                 "[{}] adopted chapter plan schema validate failed, normalizing atoms", novel_id);
    }
  }
  Json raw = Json::array();
  // A non-null "atoms" wins even when it is an empty array; "micro_beats" is then not looked at.
  if (const auto atoms = payload.find("atoms"); atoms != payload.end() && !atoms->is_null()) {
    raw = *atoms;
  } else if (const auto beats = payload.find("micro_beats"); beats != payload.end()) {
    raw = *beats;
  }
  if (!raw.is_array()) raw = Json::array();

  std::vector<PlanAtomSpec> atoms;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const Json& entry = raw[i];
    std::string intent;
    Json extensions = Json::object();
    if (entry.is_string()) {
      intent = text::strip(entry.get<std::string>());
      extensions["decomposition_mode"] = kAdoptedMode;
    } else if (entry.is_object()) {
      intent = legacy_first_intent(entry);
      // The entry's own extensions are the base. Filled top-level fields are written over them,
      // while a decomposition mode already present is kept.
      if (const auto own = entry.find("extensions"); own != entry.end() && own->is_object())
        extensions = *own;
      for (const char* key : kAdoptedAtomFields) {
        const auto found = entry.find(key);
        if (found != entry.end() && !legacy_json_is_empty(*found)) extensions[key] = *found;
      }
      if (!extensions.contains("decomposition_mode"))
        extensions["decomposition_mode"] = kAdoptedMode;
    } else {
      continue;
    }
    if (intent.empty()) continue;
    // The id comes from the position in the answer, so skipped entries leave gaps: the second of
    // three being blank gives "b1" and "b3".
    atoms.emplace_back("b" + std::to_string(i + 1), intent, 1.0, std::nullopt,
                       std::move(extensions));
  }
  if (atoms.empty()) {
    const std::string trimmed = text::strip(outline);
    atoms.emplace_back("b1", trimmed.empty() ? std::string(kAdoptedOutlineFallback) : trimmed, 1.0,
                       std::nullopt, Json{{"decomposition_mode", kAdoptedEmptyMode}});
  }
  // The envelope refuses budgets outside its bounds; a plan is still wanted.
  const int budget = std::clamp(target_words, application::chapter_craft::kMinTargetChapterWords,
                                application::chapter_craft::kMaxTargetChapterWords);
  PlanningEnvelope envelope(novel_id, chapter_number, budget, outline_hash(outline));
  // Counted before the vector is moved into the plan.
  const auto count = static_cast<long long>(atoms.size());
  return ChapterExecutionPlan(std::move(envelope), std::move(atoms), Json::object(),
                              Json{{"node_hint", "autopilot_outline_partition"},
                                   {"mode", "autopilot_invocation_adopted"},
                                   {"atom_count", count}});
}

}  // namespace vellumor::engine::autopilot
