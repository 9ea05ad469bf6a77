/*
 * Scans a novel for character breakpoints, stores each run as a row and keeps track of which runs
 * were resolved. run_full_diagnosis collects the scanner's findings into one result and passes it
 * to store, which serialises it and, for a completed run, adds the guidance text from
 * build_silent_context_patch. A failed run is stored as well, with its error and no breakpoints.
 * The remaining methods read those rows or mark one resolved, and macro_diagnosis_json gives a
 * result its outward form.
 */
#include "application/analysis/macro_diagnosis_service.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "application/analysis/macro_refactor_scanner.h"
#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_macro_diagnosis_repository.h"

namespace vellumor::application {

namespace {

using OrderedJson = nlohmann::ordered_json;

// The limits apply at different stages: up to 8 "ooc" breakpoints are examined, from which at most
// 3 reasons and 8 tags are used. kMomentLines caps the "breakout" and the "scar_triggered"
// breakpoints separately, at 3 each.
constexpr std::size_t kOocBreakpoints = 8;
constexpr std::size_t kOocReasons = 3;
constexpr std::size_t kPatchTags = 8;
constexpr std::size_t kMomentLines = 3;

auto& macro_diagnosis_log() {
  static auto logger = logging::get_logger("application.analysis.macro_diagnosis");
  return logger;
}

// Returns the first matches in their original order; limit counts matches, not elements looked at.
// The pointers refer into the caller's vector, which must stay alive and unchanged while they are
// used.
std::vector<const ports::LogicBreakpoint*> of_type(
    const std::vector<ports::LogicBreakpoint>& breakpoints, std::string_view type,
    std::size_t limit) {
  std::vector<const ports::LogicBreakpoint*> found;
  for (const auto& breakpoint : breakpoints) {
    if (found.size() == limit) break;
    if (breakpoint.breakpoint_type == type) found.push_back(&breakpoint);
  }
  return found;
}

}  // namespace

// The list is a function-local static, so the returned reference stays valid and
// run_full_diagnosis can bind to it without copying.
const std::vector<std::string>& MacroDiagnosisServiceImpl::default_scan_traits() {
  static const std::vector<std::string> kTraits = {"冷酷", "理性", "谨慎", "温和"};
  return kTraits;
}

// Builds at most one calibration line from the "ooc" breakpoints, followed by one line per usable
// breakout and then per usable scar. Returns an empty string when none of them supplies text,
// which store takes as no patch.
std::string build_silent_context_patch(const std::vector<ports::LogicBreakpoint>& breakpoints,
                                       const std::string& trait) {
  if (breakpoints.empty()) return {};
  std::vector<std::string> lines;
  std::vector<std::string> reasons;
  std::set<std::string> tags;  // ordered by code point: UTF-8 byte order is code point order
  // Tags are gathered from each examined breakpoint, even one whose reason is blank or is cut off
  // below. Five breakpoints with reasons give the first three reasons but the tags of all five.
  for (const auto* breakpoint : of_type(breakpoints, "ooc", kOocBreakpoints)) {
    const std::string reason = text::strip(breakpoint->reason);
    if (!reason.empty()) reasons.push_back(reason);
    for (const auto& tag : breakpoint->tags) {
      if (!tag.empty()) tags.insert(tag);
    }
  }
  if (!reasons.empty()) {
    // The minimum is needed because resize also grows: a list of 2 reasons resized to 3 would gain
    // an empty entry and a stray separator.
    reasons.resize(std::min(reasons.size(), kOocReasons));
    std::vector<std::string> tag_list(tags.begin(), tags.end());
    tag_list.resize(std::min(tag_list.size(), kPatchTags));
    // Without tags the scanned trait text stands in, and without that a generic phrase, so the
    // quoted part of the sentence is not left empty.
    const std::string tag_text = !tag_list.empty()
                                     ? text::join(tag_list, "、")
                                     : (trait.empty() ? std::string("预设人设") : trait);
    lines.push_back("【系统叙事校准】注意：" + text::join(reasons, "；") + "。后续生成须强化「" +
                    tag_text + "」所要求的行为倾向，避免继续偏离预设标签。");
  }
  // The limit is applied before entries without a breakout_reason are skipped, so three matches of
  // which one has no reason yield two lines. The scar loop below works the same way.
  for (const auto* breakpoint : of_type(breakpoints, "breakout", kMomentLines)) {
    if (!breakpoint->breakout_reason || breakpoint->breakout_reason->empty()) continue;
    lines.push_back("【人物突破时刻】" + *breakpoint->breakout_reason +
                    "——这是高光时刻，保持情绪张力，不要强行拉回原人设。角色的改变是成长的证明。");
  }
  for (const auto* breakpoint : of_type(breakpoints, "scar_triggered", kMomentLines)) {
    if (!breakpoint->breakout_reason || breakpoint->breakout_reason->empty()) continue;
    lines.push_back("【伤疤触发】" + *breakpoint->breakout_reason +
                    "——此行为是角色伤疤的应激反应，应延续情绪强度，不要立即恢复冷静。");
  }
  return text::join(lines, "\n");
}

// Each breakpoint is reduced to four fields; its type and breakout reason are not included. An
// absent error message becomes JSON null, whereas store writes an empty string to the row.
OrderedJson macro_diagnosis_json(const ports::MacroDiagnosisResult& result) {
  OrderedJson breakpoints = OrderedJson::array();
  for (const auto& breakpoint : result.breakpoints) {
    breakpoints.push_back({{"event_id", breakpoint.event_id},
                           {"chapter", breakpoint.chapter},
                           {"reason", breakpoint.reason},
                           {"tags", breakpoint.tags}});
  }
  return {
      {"id", result.id},
      {"novel_id", result.novel_id},
      {"trigger_reason", result.trigger_reason},
      {"trait", result.trait},
      {"conflict_tags", result.conflict_tags},
      {"breakpoints", std::move(breakpoints)},
      {"breakpoint_count", result.breakpoints.size()},
      {"status", result.status},
      {"error_message", result.error_message ? OrderedJson(*result.error_message) : OrderedJson()},
      {"created_at", result.created_at}};
}

MacroDiagnosisServiceImpl::MacroDiagnosisServiceImpl(
    persistence::SqliteMacroDiagnosisRepository& store, ports::MacroRefactorScanner& scanner)
    : store_(store), scanner_(scanner) {}

void MacroDiagnosisServiceImpl::store(const ports::MacroDiagnosisResult& result,
                                      long long total_words_at_run) {
  persistence::MacroDiagnosisRow row;
  row.id = result.id;
  row.novel_id = result.novel_id;
  row.trigger_reason = result.trigger_reason;
  row.trait = result.trait;
  row.conflict_tags_json = json_text::dump_unescaped(OrderedJson(result.conflict_tags));
  row.breakpoints_json = breakpoints_json_text(result.breakpoints);
  row.breakpoint_count = static_cast<int>(result.breakpoints.size());
  row.status = result.status;
  row.error_message = result.error_message.value_or("");
  // The guidance is attached only to a completed run that found something; otherwise context_patch
  // is left untouched.
  if (result.status == "completed" && !result.breakpoints.empty()) {
    std::string patch = build_silent_context_patch(result.breakpoints, result.trait);
    if (!patch.empty()) row.context_patch = std::move(patch);
  }
  row.total_words_at_run = total_words_at_run;
  store_.insert(row);
}

// A failed scan is not thrown to the caller but returned as a result with status "failed" and the
// error text, so callers must look at status. An empty traits list means the default four.
ports::MacroDiagnosisResult MacroDiagnosisServiceImpl::run_full_diagnosis(
    const std::string& novel_id, const std::string& trigger_reason,
    const std::vector<std::string>& traits, long long total_words_at_run) {
  const std::vector<std::string>& scan_traits = traits.empty() ? default_scan_traits() : traits;
  // The success path below does not assign status, so it relies on the default that
  // MacroDiagnosisResult gives it. store compares that value with "completed".
  ports::MacroDiagnosisResult result;
  result.id = ids::uuid4();
  result.novel_id = novel_id;
  result.trigger_reason = trigger_reason;
  // With the defaults this is "冷酷,理性,谨慎,温和", the text the patch falls back to when the breakpoints
  // carry no tags.
  result.trait = text::join(scan_traits, ",");
  result.created_at = timestamps::iso_utc_with_offset();
  try {
    // The scanner returns groups of breakpoints; they are flattened in order, and the group
    // boundaries are not kept.
    for (auto& found : scanner_.scan_traits(novel_id, scan_traits)) {
      for (auto& breakpoint : found) result.breakpoints.push_back(std::move(breakpoint));
    }
    // Being inside the try, a failed insert is treated like a failed scan: the result is turned
    // into a failed one and stored again under the same id.
    store(result, total_words_at_run);
    VLOG_INFO(macro_diagnosis_log(),
              "[MacroDiagnosis] 完成诊断 novel={} trigger={} traits={} breakpoints={}", novel_id,
              trigger_reason, text::join(scan_traits, ","), result.breakpoints.size());
    return result;
  } catch (const std::exception& error) {
    VLOG_ERROR(macro_diagnosis_log(), "[MacroDiagnosis] 诊断失败 novel={}: {}", novel_id,
               error.what());
    // Drops whatever was collected before the error, so a failed row has a count of 0. An
    // exception from the store call below is not caught here and reaches the caller.
    result.breakpoints.clear();
    result.status = "failed";
    result.error_message = error.what();
    store(result, total_words_at_run);
    return result;
  }
}

// This and the two other readers pass the repository's answer on unchanged and let its exceptions
// through, unlike mark_resolved.
std::optional<nlohmann::json> MacroDiagnosisServiceImpl::get_latest_result(
    const std::string& novel_id) {
  return store_.latest(novel_id);
}

std::vector<nlohmann::json> MacroDiagnosisServiceImpl::list_results(const std::string& novel_id,
                                                                    int limit) {
  return store_.list(novel_id, limit);
}

std::optional<nlohmann::json> MacroDiagnosisServiceImpl::get_latest_unresolved_result(
    const std::string& novel_id) {
  return store_.latest_unresolved(novel_id);
}

// False covers both an unknown diagnosis and a storage error; only the log tells them apart, as a
// warning or an error.
bool MacroDiagnosisServiceImpl::mark_resolved(const std::string& novel_id,
                                              const std::string& diagnosis_id,
                                              const std::string& resolved_by) {
  try {
    // The update below gives no result that is checked here, so without this test an unknown id
    // would be logged and returned as a success.
    if (!store_.exists(novel_id, diagnosis_id)) {
      VLOG_WARN(macro_diagnosis_log(),
                "[MacroDiagnosis] 标记已解决失败: 诊断结果不存在 diagnosis_id={}", diagnosis_id);
      return false;
    }
    store_.mark_resolved(novel_id, diagnosis_id, timestamps::iso_utc_with_offset(), resolved_by);
    VLOG_INFO(macro_diagnosis_log(), "[MacroDiagnosis] 标记已解决: diagnosis_id={}", diagnosis_id);
    return true;
  } catch (const std::exception& error) {
    VLOG_ERROR(macro_diagnosis_log(), "[MacroDiagnosis] 标记已解决失败: {}", error.what());
    return false;
  }
}

}  // namespace vellumor::application
