#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::application {
class BibleService;
}  // namespace vellumor::application

namespace vellumor::application::psyche {

// Why an extraction found nothing to work on.
enum class ExtractRefusal { kNone, kBibleNotFound, kCharacterNotFound };

struct ExtractOutcome {
  ExtractRefusal refusal = ExtractRefusal::kNone;
  std::vector<std::string> applied_keys;
  std::vector<std::string> warnings;

  // {ok true, applied_keys, warnings}.
  nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kEmptySeedWarning =
    "简介过短或各锚点已填写，未写入新字段。可在世界观中编辑 Bible 后重试。";
inline constexpr const char* kNothingMergedWarning = "启发式未产生可合并字段，未写库。";

// Fills the empty anchors of the bible's first character named `name` from
// its description and writes the bible back (its other sections unchanged).
// The read, merge and write hold the novel's bible lock, so a concurrent
// edit of the same bible is neither lost nor undone. Throws what the bible
// write throws (logged first).
ExtractOutcome extract_character_psyche(BibleService& bibles, const std::string& novel_id,
                                        const std::string& name);

struct AutoFillRequest {
  std::string mode = "all";  // "all" or "gaps", already checked
  std::optional<std::vector<std::string>> character_names;
};

// The auto-fill answer {design_phases, stages, characters, skipped_names}:
// stage p1 (novel), p2 (bible and name filter), p3 (mode), one
// "p4_extract_{name}" per character, p5. A failing character marks its own
// stage "error" and the next one runs; each character's change is written
// before the next is read.
nlohmann::ordered_json auto_fill_character_psyches(BibleService& bibles, bool novel_exists,
                                                   const std::string& novel_id,
                                                   const AutoFillRequest& request);

}  // namespace vellumor::application::psyche
