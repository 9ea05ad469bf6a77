/*
 * Gives the built-in prompt keys as compile-time views of string literals, so using one allocates
 * nothing and does not depend on start-up order. Each constant is repeated in ALL_KEYS, the list
 * that is_valid_key searches; one left out there still compiles, but its text is refused by
 * validate_key. Run-time keys are accepted by prefix and so stay out of the list. Being inline,
 * the constants and the array have one definition across the program, however many sources include
 * them.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>

// The node keys of the built-in prompts, each constant named after its key
// (upper case, "_" for "-"): "<domain>-<capability>[-<variant>]".
// Keys beginning "theme-" (genre theme agents) or "skill-" (skills) are made
// at run time and need no constant.
namespace vellumor::infrastructure::prompts::prompt_keys {

// Comparison is exact and case counts: "bible-all" is a key, "BIBLE_ALL" and "bible_all" are not.
// The literal behind each view lives as long as the program, so a view may be kept without copying
// the text.
inline constexpr std::string_view BIBLE_ALL = "bible-all";
inline constexpr std::string_view BIBLE_WORLDBUILDING = "bible-worldbuilding";
inline constexpr std::string_view BIBLE_CHARACTERS = "bible-characters";
inline constexpr std::string_view BIBLE_LOCATIONS = "bible-locations";
inline constexpr std::string_view BIBLE_STYLE_CONVENTION = "bible-style-convention";
// Only the whole text matches: "chapter-generation-main" passes is_valid_key, but the shorter
// "chapter-generation" is refused, although this key, the next one and WORKFLOW_CHAPTER_GENERATION
// all contain it.
inline constexpr std::string_view CHAPTER_GENERATION_MAIN = "chapter-generation-main";
inline constexpr std::string_view CHAPTER_GENERATION_BASIC = "chapter-generation-basic";
inline constexpr std::string_view CHAPTER_PROSE_GENERATION = "chapter-prose-generation";
inline constexpr std::string_view CHAPTER_NARRATIVE_SYNC = "chapter-narrative-sync";
inline constexpr std::string_view CHAPTER_STATE_EXTRACTION = "chapter-state-extraction";
inline constexpr std::string_view CHAPTER_SUMMARIZER = "chapter-summarizer";
// An example of the three-part form: domain "chapter", capability "bridge", variant "extract". The
// next two keys differ from it in the variant alone.
inline constexpr std::string_view CHAPTER_BRIDGE_EXTRACT = "chapter-bridge-extract";
inline constexpr std::string_view CHAPTER_BRIDGE_CHECK = "chapter-bridge-check";
inline constexpr std::string_view CHAPTER_BRIDGE_FIX = "chapter-bridge-fix";
inline constexpr std::string_view SCENE_GENERATION = "scene-generation";
inline constexpr std::string_view SCENE_DIRECTOR = "scene-director";
// Keys beginning "beat-" do not stand together: BEAT_COT_BRIDGE and BEAT_FOCUS_INSTRUCTIONS come
// further down. Position in this list is therefore no guide to the prefix.
inline constexpr std::string_view BEAT_SHEET_DECOMPOSITION = "beat-sheet-decomposition";
inline constexpr std::string_view SCRIPT_GENERATION = "script-generation";
inline constexpr std::string_view PROSE_FROM_SCRIPT = "prose-from-script";
inline constexpr std::string_view DIALOGUE_GENERATION = "dialogue-generation";
inline constexpr std::string_view PROP_EVENT_EXTRACTION = "prop-event-extraction";
inline constexpr std::string_view REVIEW_CHARACTER_CONSISTENCY = "review-character-consistency";
inline constexpr std::string_view REVIEW_TIMELINE_CONSISTENCY = "review-timeline-consistency";
inline constexpr std::string_view REVIEW_STORYLINE_CONSISTENCY = "review-storyline-consistency";
inline constexpr std::string_view REVIEW_FORESHADOWING_USAGE = "review-foreshadowing-usage";
inline constexpr std::string_view REVIEW_IMPROVEMENT_SUGGESTIONS = "review-improvement-suggestions";
// Stands after the "review-" keys but begins "chapter-", so a filter on the "review-" prefix would
// miss it.
inline constexpr std::string_view CHAPTER_AI_REVIEW = "chapter-ai-review";
inline constexpr std::string_view CLICHE_SCAN = "cliche-scan";
inline constexpr std::string_view MEMORY_EXTRACTION = "memory-extraction";
inline constexpr std::string_view EMOTION_LEDGER_EXTRACTION = "emotion-ledger-extraction";
// The word order matters: this is "macro-planning", while the keys after it put "planning" first.
// "planning-macro" is not a key at all.
inline constexpr std::string_view MACRO_PLANNING = "macro-planning";
inline constexpr std::string_view PLANNING_QUICK_MACRO = "planning-quick-macro";
inline constexpr std::string_view PLANNING_PRECISE_MACRO = "planning-precise-macro";
inline constexpr std::string_view PLANNING_PRECISE_VOLUME = "planning-precise-volume";
inline constexpr std::string_view PLANNING_PRECISE_REPAIR = "planning-precise-repair";
inline constexpr std::string_view PLANNING_ACT = "planning-act";
inline constexpr std::string_view PLANNING_CHAPTER_PREPLAN = "planning-chapter-preplan";
// Begins "continuous-", so unlike its neighbours above it is not matched by the prefix
// "planning-".
inline constexpr std::string_view CONTINUOUS_PLANNING_NEXT_ACT = "continuous-planning-next-act";
inline constexpr std::string_view OUTLINE_BEAT_PARTITION = "outline-beat-partition";
inline constexpr std::string_view BEAT_COT_BRIDGE = "beat-cot-bridge";
inline constexpr std::string_view STYLE_ANALYSIS = "style-analysis";
// Contains the whole of "style-analysis", the key before it. The exact comparison keeps the two
// apart; a substring or suffix test would not.
inline constexpr std::string_view VOICE_STYLE_ANALYSIS = "voice-style-analysis";
inline constexpr std::string_view VOICE_BASELINE_ANALYSIS = "voice-baseline-analysis";
inline constexpr std::string_view VOICE_REWRITE = "voice-rewrite";
inline constexpr std::string_view VOICE_DRIFT = "voice-drift";
inline constexpr std::string_view TENSION_SCORING = "tension-scoring";
inline constexpr std::string_view TENSION_ANALYSIS_DIAGNOSIS = "tension-analysis-diagnosis";
inline constexpr std::string_view SUMMARY_CHECKPOINT = "summary-checkpoint";
inline constexpr std::string_view SUMMARY_ACT = "summary-act";
inline constexpr std::string_view SUMMARY_VOLUME = "summary-volume";
inline constexpr std::string_view SUMMARY_PART = "summary-part";
inline constexpr std::string_view KNOWLEDGE_INITIAL = "knowledge-initial";
inline constexpr std::string_view KG_INFERENCE = "kg-inference";
inline constexpr std::string_view CONTEXT_BLUEPRINT = "context-blueprint";
// Easily confused with FORESHADOW_CHECK and REVIEW_FORESHADOWING_USAGE. All the constants have the
// same type and all are valid, so neither the compiler nor validate_key notices when one is used
// in place of another.
inline constexpr std::string_view CONTEXT_FORESHADOW = "context-foreshadow";
inline constexpr std::string_view CONTEXT_MEMORY = "context-memory";
inline constexpr std::string_view CONTEXT_DEBT = "context-debt";
inline constexpr std::string_view FORESHADOW_CHECK = "foreshadow-check";
inline constexpr std::string_view CHAPTER_AFTERMATH = "chapter-aftermath";
inline constexpr std::string_view CIRCUIT_BREAKER = "circuit-breaker";
// Shares its prefix with the REVIEW_ keys above and its suffix with the two gateway keys below, so
// "review-" as a filter picks it up along with them.
inline constexpr std::string_view REVIEW_GATEWAY = "review-gateway";
inline constexpr std::string_view CONDITION_GATEWAY = "condition-gateway";
inline constexpr std::string_view RETRY_GATEWAY = "retry-gateway";
// The leading part "anti-ai" has a hyphen of its own. Cutting a key at its first hyphen would give
// "anti" here, so the parts of a key cannot be recovered by a plain split.
inline constexpr std::string_view ANTI_AI_BEHAVIOR_PROTOCOL = "anti-ai-behavior-protocol";
inline constexpr std::string_view ANTI_AI_ALLOWLIST_EXPLAIN = "anti-ai-allowlist-explain";
inline constexpr std::string_view ANTI_AI_CHAPTER_AUDIT = "anti-ai-chapter-audit";
inline constexpr std::string_view ANTI_AI_CHARACTER_STATE_LOCK = "anti-ai-character-state-lock";
inline constexpr std::string_view ANTI_AI_FINALE_ENHANCEMENT = "anti-ai-finale-enhancement";
inline constexpr std::string_view ANTI_AI_MID_GENERATION_REFRESH = "anti-ai-mid-generation-refresh";
inline constexpr std::string_view WORKFLOW_CHAPTER_GENERATION = "workflow-chapter-generation";
inline constexpr std::string_view AUTOPILOT_STREAM_BEAT = "autopilot-stream-beat";
inline constexpr std::string_view BEAT_FOCUS_INSTRUCTIONS = "beat-focus-instructions";
inline constexpr std::string_view LIFECYCLE_PHASE_DIRECTIVES = "lifecycle-phase-directives";
inline constexpr std::string_view REFACTOR_PROPOSAL_MACRO = "refactor-proposal-macro";
inline constexpr std::string_view PLANNING_MAIN_PLOT_OPTION = "planning-main-plot-option";
// Also the last element of ALL_KEYS. A further constant has to be added to that array and its size
// raised from 76 to 77. If the size stays, the extra initialiser does not compile; if the size is
// too large, the spare elements are empty views and is_valid_key would accept "".
inline constexpr std::string_view PLANNING_PLOT_OUTLINE = "planning-plot-outline";

// Every built-in key, in declaration order.
inline constexpr std::array<std::string_view, 76> ALL_KEYS = {
    BIBLE_ALL,
    BIBLE_WORLDBUILDING,
    BIBLE_CHARACTERS,
    BIBLE_LOCATIONS,
    BIBLE_STYLE_CONVENTION,
    CHAPTER_GENERATION_MAIN,
    CHAPTER_GENERATION_BASIC,
    CHAPTER_PROSE_GENERATION,
    CHAPTER_NARRATIVE_SYNC,
    CHAPTER_STATE_EXTRACTION,
    CHAPTER_SUMMARIZER,
    CHAPTER_BRIDGE_EXTRACT,
    CHAPTER_BRIDGE_CHECK,
    CHAPTER_BRIDGE_FIX,
    SCENE_GENERATION,
    SCENE_DIRECTOR,
    BEAT_SHEET_DECOMPOSITION,
    SCRIPT_GENERATION,
    PROSE_FROM_SCRIPT,
    DIALOGUE_GENERATION,
    PROP_EVENT_EXTRACTION,
    REVIEW_CHARACTER_CONSISTENCY,
    REVIEW_TIMELINE_CONSISTENCY,
    REVIEW_STORYLINE_CONSISTENCY,
    REVIEW_FORESHADOWING_USAGE,
    REVIEW_IMPROVEMENT_SUGGESTIONS,
    CHAPTER_AI_REVIEW,
    CLICHE_SCAN,
    MEMORY_EXTRACTION,
    EMOTION_LEDGER_EXTRACTION,
    MACRO_PLANNING,
    PLANNING_QUICK_MACRO,
    PLANNING_PRECISE_MACRO,
    PLANNING_PRECISE_VOLUME,
    PLANNING_PRECISE_REPAIR,
    PLANNING_ACT,
    PLANNING_CHAPTER_PREPLAN,
    CONTINUOUS_PLANNING_NEXT_ACT,
    OUTLINE_BEAT_PARTITION,
    BEAT_COT_BRIDGE,
    STYLE_ANALYSIS,
    VOICE_STYLE_ANALYSIS,
    VOICE_BASELINE_ANALYSIS,
    VOICE_REWRITE,
    VOICE_DRIFT,
    TENSION_SCORING,
    TENSION_ANALYSIS_DIAGNOSIS,
    SUMMARY_CHECKPOINT,
    SUMMARY_ACT,
    SUMMARY_VOLUME,
    SUMMARY_PART,
    KNOWLEDGE_INITIAL,
    KG_INFERENCE,
    CONTEXT_BLUEPRINT,
    CONTEXT_FORESHADOW,
    CONTEXT_MEMORY,
    CONTEXT_DEBT,
    FORESHADOW_CHECK,
    CHAPTER_AFTERMATH,
    CIRCUIT_BREAKER,
    REVIEW_GATEWAY,
    CONDITION_GATEWAY,
    RETRY_GATEWAY,
    ANTI_AI_BEHAVIOR_PROTOCOL,
    ANTI_AI_ALLOWLIST_EXPLAIN,
    ANTI_AI_CHAPTER_AUDIT,
    ANTI_AI_CHARACTER_STATE_LOCK,
    ANTI_AI_FINALE_ENHANCEMENT,
    ANTI_AI_MID_GENERATION_REFRESH,
    WORKFLOW_CHAPTER_GENERATION,
    AUTOPILOT_STREAM_BEAT,
    BEAT_FOCUS_INSTRUCTIONS,
    LIFECYCLE_PHASE_DIRECTIVES,
    REFACTOR_PROPOSAL_MACRO,
    PLANNING_MAIN_PLOT_OPTION,
    PLANNING_PLOT_OUTLINE,
};

// True for a built-in key and for any key beginning "theme-" or "skill-".
bool is_valid_key(std::string_view key);

// Throws std::invalid_argument "Unknown prompt node key: '<key>'. Register it
// in infrastructure/ai/prompt_keys first." when is_valid_key is false.
void validate_key(std::string_view key);

}  // namespace vellumor::infrastructure::prompts::prompt_keys
