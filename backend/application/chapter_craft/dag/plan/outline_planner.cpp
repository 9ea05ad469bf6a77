/*
 * Builds a chapter's execution plan by trying sources in a fixed order and stopping at the first
 * that yields atoms: the beat sheet, the outline's own structure, the model (async variant only),
 * and last the whole outline as one atom. Both variants trim the outline and build the envelope
 * first, so a word target out of range throws before any decomposition starts. The provenance
 * records the label and the source that was used.
 */
#include "application/chapter_craft/dag/plan/outline_planner.h"

#include <utility>
#include <vector>

#include "application/chapter_craft/dag/plan/outline_structure.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// Expects the outline already trimmed, so outer whitespace does not alter the fingerprint. An
// empty outline leaves the hash null.
PlanningEnvelope plan_envelope(const std::string& trimmed_outline, const PlanRequest& request) {
  std::optional<std::string> hash;
  if (!trimmed_outline.empty()) hash = outline_fingerprint(trimmed_outline);
  return PlanningEnvelope(request.novel_id, request.chapter_number, request.target_chapter_words,
                          std::move(hash));
}

// Needs a non-empty outline, because PlanAtomSpec refuses an empty intent.
std::vector<PlanAtomSpec> single_outline_atom(const std::string& trimmed_outline) {
  std::vector<PlanAtomSpec> atoms;
  atoms.emplace_back(
      "b1", trimmed_outline, 1.0, std::nullopt,
      Json{{"decomposition_mode", to_text(PlanDecompositionMode::kRawOutlineSingle)}});
  return atoms;
}

std::optional<std::vector<PlanAtomSpec>> beat_sheet_atoms(const PlanRequest& request) {
  // A missing, non-object or empty sheet gives nullopt, which sends the caller on to the next
  // source.
  if (!request.beat_sheet_json || !request.beat_sheet_json->is_object() ||
      request.beat_sheet_json->empty()) {
    return std::nullopt;
  }
  return atoms_from_beat_sheet_dict(*request.beat_sheet_json);
}

ChapterExecutionPlan finished_plan(PlanningEnvelope envelope, std::vector<PlanAtomSpec> atoms,
                                   const std::string& label, PlanDecompositionMode mode) {
  // Must stay ahead of the return, which moves `atoms` away: the count is read here.
  Json provenance = {{"node_hint", label}, {"mode", to_text(mode)}, {"atom_count", atoms.size()}};
  return ChapterExecutionPlan(std::move(envelope), std::move(atoms), Json::object(),
                              std::move(provenance));
}

}  // namespace

ChapterExecutionPlan build_chapter_execution_plan_async(std::string_view outline,
                                                        const PlanRequest& request) {
  const std::string trimmed = text::strip(outline);
  PlanningEnvelope envelope = plan_envelope(trimmed, request);
  const std::string label = request.decomposition_label.value_or(kAsyncPlanLabel);
  // An empty outline ends the async variant before the beat sheet is looked at, and its provenance
  // carries no atom_count.
  if (trimmed.empty()) {
    return ChapterExecutionPlan(
        std::move(envelope), {}, Json::object(),
        Json{{"node_hint", label}, {"mode", to_text(PlanDecompositionMode::kEmptyOutline)}});
  }
  if (auto atoms = beat_sheet_atoms(request)) {
    return finished_plan(std::move(envelope), std::move(*atoms), label,
                         PlanDecompositionMode::kBeatSheet);
  }
  if (auto segments = segment_structured_outline(trimmed)) {
    auto atoms = atoms_from_segments(*segments);
    // Recognised segments may still give no atoms; the next source is then tried.
    if (!atoms.empty()) {
      return finished_plan(std::move(envelope), std::move(atoms), label,
                           PlanDecompositionMode::kStructuredOutline);
    }
  }
  if (request.use_llm) {
    // Failures inside come back as nullopt, not as exceptions, so the raw outline below remains
    // the fallback.
    if (auto atoms = llm_decompose_outline(
            trimmed, envelope.target_chapter_words, request.llm_system, request.llm_user,
            request.emit_llm_delta, request.llm_service, request.prompt_library)) {
      return finished_plan(std::move(envelope), std::move(*atoms), label,
                           PlanDecompositionMode::kLlmOutlineDecompose);
    }
  }
  return finished_plan(std::move(envelope), single_outline_atom(trimmed), label,
                       PlanDecompositionMode::kRawOutlineSingle);
}

ChapterExecutionPlan build_chapter_execution_plan_sync(std::string_view outline,
                                                       const PlanRequest& request) {
  const std::string trimmed = text::strip(outline);
  PlanningEnvelope envelope = plan_envelope(trimmed, request);
  const std::string label = request.decomposition_label.value_or(kSyncPlanLabel);
  // Unlike the async variant, the beat sheet is considered even when the outline is empty.
  // `use_llm` is not consulted here.
  if (auto atoms = beat_sheet_atoms(request)) {
    return finished_plan(std::move(envelope), std::move(*atoms), label,
                         PlanDecompositionMode::kBeatSheet);
  }
  if (!trimmed.empty()) {
    if (auto segments = segment_structured_outline(trimmed)) {
      auto atoms = atoms_from_segments(*segments);
      if (!atoms.empty()) {
        return finished_plan(std::move(envelope), std::move(atoms), label,
                             PlanDecompositionMode::kStructuredOutline);
      }
    }
    return finished_plan(std::move(envelope), single_outline_atom(trimmed), label,
                         PlanDecompositionMode::kRawOutlineSingle);
  }
  // Goes through finished_plan, so the empty plan records an atom_count of 0.
  return finished_plan(std::move(envelope), {}, label, PlanDecompositionMode::kEmptyOutline);
}

}  // namespace vellumor::application::chapter_craft
