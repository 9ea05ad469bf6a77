#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/analysis/narrative_sync/sync_values.h"
#include "domain/storyline/storyline.h"

// Maps a storyline-progress item of the extraction onto one of the novel's
// storylines: exact names first, then weaker signals, then a similarity
// score, so several main lines stay apart while one line's varying wordings
// merge.
namespace vellumor::application::narrative {

// Whitespace and the listed punctuation removed, the profile's replacements
// applied in order, the first 120 code points.
std::string normalize_storyline_text(const std::string& text,
                                     const StorylineNormalizationProfile& profile);
// The alias words found in the normalised joined texts, plus the runs of CJK
// ideographs cut into pieces of at most 6; pieces shorter than 2 dropped.
std::set<std::string> storyline_tokens(const std::vector<std::string>& texts,
                                       const StorylineNormalizationProfile& profile);
// 0..1: containment counts 1; else the larger of the token overlap and the
// sequence ratio of the normalised texts.
double storyline_similarity(const std::string& name, const std::string& description,
                            const std::string& label, const std::string& item_description,
                            const StorylineNormalizationProfile& profile);

// `arc_label`, else `arc_name` (trimmed, at most 80); else the first 「…」
// quote of 2..48 characters in the description; else "".
std::string storyline_arc_label(const Json& item);
// The first 「…」 quote of 2..48 characters other than "」", trimmed; "".
std::string corner_quote(const std::string& text);

struct StorylineKind {
  domain::StorylineRole role;
  domain::StorylineType type;
};
StorylineKind storyline_kind_of_label(const std::string& label_type);

// One side of a similarity, normalised and tokenised once.
struct StorylineSide {
  std::string normalized;
  std::set<std::string> tokens;
};

// Matches items against one list of storylines, each storyline normalised
// once however many items are matched.
class StorylineMatcher {
 public:
  // `storylines` and `profile` must outlive the matcher.
  StorylineMatcher(const std::vector<domain::Storyline>& storylines,
                   const StorylineNormalizationProfile& profile);
  // The index of the matching storyline, or nullopt. Storylines appended to
  // the list since the last call are taken in.
  std::optional<std::size_t> match(const std::string& label_type, const std::string& arc_label,
                                   const std::string& description);

 private:
  const std::vector<domain::Storyline>& storylines_;
  const StorylineNormalizationProfile& profile_;
  std::vector<StorylineSide> sides_;
};

// The index of the matching storyline, or nullopt.
std::optional<std::size_t> match_storyline_for_progress_item(
    const std::vector<domain::Storyline>& storylines, const std::string& label_type,
    const std::string& arc_label, const std::string& description,
    const StorylineNormalizationProfile& profile);

// A new active storyline of chapters n..n+12 (not stored).
domain::Storyline make_storyline_from_progress_item(const std::string& novel_id, int chapter_number,
                                                    const std::string& label_type,
                                                    const std::string& arc_label,
                                                    const std::string& description);

}  // namespace vellumor::application::narrative
