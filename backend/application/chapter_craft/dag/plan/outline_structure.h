#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"

// The rule-based strategies of the outline planner: an outline's explicit
// structure, a beat sheet's scenes, the fingerprint and the 12-atom limit.
// Pure functions, safe on any thread; patterns are compiled once. White space
// is Unicode white space (U+3000 included) and digits are Unicode decimal
// digits (full-width included); lengths count code points.
namespace vellumor::application::chapter_craft {

inline constexpr std::size_t kMaxPlanAtoms = 12;

// First 16 hex digits of the SHA-256 of the trimmed outline's UTF-8 bytes.
std::string outline_fingerprint(std::string_view outline);

// The segments of the trimmed outline's explicit structure, tried in order:
// numbered lines ("1. ", "2、", "１．", "3) " followed by white space),
// bullet lines ("- ", "* ", "• "), blank-line paragraphs; each only when it
// gives at least 2 non-empty trimmed pieces. nullopt otherwise: a single
// prose paragraph is never split at sentence punctuation.
std::optional<std::vector<std::string>> segment_structured_outline(std::string_view outline);

// One atom per non-blank segment: id "b" + its 1-based position, the trimmed
// segment as intent, weight its length held to 12..100, mode
// "structured_outline"; limited to 12 atoms.
std::vector<PlanAtomSpec> atoms_from_segments(const std::vector<std::string>& segments);

// One atom per usable scene of `beat_sheet` {"scenes": [...]} (texts, or maps
// with title/name and goal/summary/description/beat, estimated_words, …),
// limited to 12; nullopt when the input has no scenes or none is usable.
std::optional<std::vector<PlanAtomSpec>> atoms_from_beat_sheet_dict(
    const nlohmann::ordered_json& beat_sheet);

// More than 12 atoms keep the first 11; the 12th carries the intents of the
// rest joined by line breaks, their weights summed (at most 100) and only
// the extension merged_from_overflow = true.
std::vector<PlanAtomSpec> limit_plan_atoms(std::vector<PlanAtomSpec> atoms);

}  // namespace vellumor::application::chapter_craft
