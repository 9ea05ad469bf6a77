#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Rule-based choices for a beat: its writing focus from an outline
// fragment, its default dramatic function from its intent, and how many
// expansion hints its length earns. Pure; safe on any thread.
namespace vellumor::application::chapter_craft {

// Focus texts shared by the projection, the middlewares, the coherence
// enhancer and the conductor.
inline constexpr char kFocusMixed[] = "mixed";    // a merged beat
inline constexpr char kFocusPacing[] = "pacing";  // an empty focus, as snapshots show it

// True for "hook", "action", "cultivation", "power_reveal", "identity_reveal".
bool is_high_energy_focus(std::string_view focus);

// On the lower-cased fragment, the first rule whose keywords occur:
// 战斗/打斗/对决 "action", 争吵/对话/谈判 "dialogue", 发现/真相/悬念
// "suspense", 情绪/内心/回忆 "emotion", else "sensory".
std::string infer_focus_from_outline(std::string_view fragment);

// From the intent's keywords, the first group that occurs: "pressure",
// "payoff", "reveal", "transition"; else the focus, or "setup" for none.
std::string default_beat_function(std::string_view intent, std::string_view focus);

using ExpansionHintTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first 4 hints of the focus for a target of 1000 or more, 3 from 600,
// else 2; empty for a focus the table lacks, or no table.
std::vector<std::string> generate_expansion_hints(
    std::string_view focus, int target_words, const ExpansionHintTable* hints_by_focus = nullptr);

}  // namespace vellumor::application::chapter_craft
