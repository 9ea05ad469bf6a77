/*
 * Decides which stored storyline a progress item belongs to, and builds a new one from an item's
 * fields. Texts are normalised and split into tokens, and both feed one similarity score from 0 to
 * 1. StorylineMatcher tries name rules first and falls back to that score only when none of them
 * settles the item. It keeps the normalised storylines between calls by list position, so the list
 * may grow at its end but must not be reordered meanwhile.
 */
#include "application/analysis/narrative_sync/storyline_matching.h"

#include <algorithm>

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/sequence_ratio.h"
#include "common/text/unicode.h"

namespace vellumor::application::narrative {

namespace {

constexpr std::size_t kNormalizedChars = 120;
constexpr std::size_t kMaxTokenChars = 6;
// Enough alone: two shared tokens out of the smaller side's three give 0.667 and pass.
constexpr double kStrongSimilarity = 0.66;
constexpr double kDistinctSimilarity = 0.5;

// Brackets go as well as punctuation, so 「复仇」 and 复仇 normalise alike. The ASCII full stop and
// hyphen are not listed and stay.
bool sl_dropped_point(char32_t point) {
  static const std::u32string kDropped = U"《》「」『』【】（）(),，。；;：:、!！?？\"'";
  return text::is_space(point) || kDropped.find(point) != std::u32string::npos;
}

std::string sl_first_nonempty(const std::string& first, const std::string& second) {
  return first.empty() ? second : first;
}

}  // namespace

std::string normalize_storyline_text(const std::string& value,
                                     const StorylineNormalizationProfile& profile) {
  std::u32string kept;
  for (char32_t point : text::to_u32(value)) {
    if (!sl_dropped_point(point)) kept.push_back(point);
  }
  std::string normalized = text::to_utf8(kept);
  // Replacements run once the punctuation is gone, so a pattern must be written without the
  // dropped marks. Each pair works on the result of the one before, which makes their order
  // matter.
  for (const auto& [from, to] : profile.replacements)
    normalized = text::replace_all(normalized, from, to);
  return text::head(normalized, kNormalizedChars);
}

std::set<std::string> storyline_tokens(const std::vector<std::string>& texts,
                                       const StorylineNormalizationProfile& profile) {
  std::string joined;
  for (const auto& part : texts) {
    // Parts are joined without a separator, so a run of ideographs can cross from the name into
    // the description: 复仇 and 之路 give the one token 复仇之路. The 120-character limit then applies to
    // the joined text, and words beyond it yield no tokens.
    if (!part.empty()) joined += part;
  }
  const std::string normalized = normalize_storyline_text(joined, profile);
  std::set<std::string> tokens;
  for (const auto& alias : profile.alias_words) {
    if (text::code_point_length(alias) >= 2 && normalized.find(alias) != std::string::npos)
      tokens.insert(alias);
  }
  std::u32string run;
  const auto flush = [&] {
    // Pieces are cut from the start of the run without overlap: 13 ideographs give two pieces of 6
    // and lose the last one, 8 give 6 and 2.
    for (std::size_t at = 0; at < run.size(); at += kMaxTokenChars) {
      const std::u32string piece = run.substr(at, kMaxTokenChars);
      if (piece.size() >= 2) tokens.insert(text::to_utf8(piece));
    }
    run.clear();
  };
  for (char32_t point : text::to_u32(normalized)) {
    if (point >= 0x4E00 && point <= 0x9FFF) {
      run.push_back(point);
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

namespace {

using SimilaritySide = StorylineSide;

// The compared text is the head alone, or the body when there is no head, while the tokens come
// from both. Shared words in the descriptions thus count without diluting a short name.
SimilaritySide similarity_side(const std::string& head, const std::string& body,
                               const StorylineNormalizationProfile& profile) {
  return {normalize_storyline_text(sl_first_nonempty(head, body), profile),
          storyline_tokens({head, body}, profile)};
}

double side_similarity(const SimilaritySide& left, const SimilaritySide& right) {
  // This must come before the containment test, since find reports an empty string as contained in
  // every text and would score 1.
  if (left.normalized.empty() || right.normalized.empty()) return 0.0;
  if (left.normalized == right.normalized ||
      left.normalized.find(right.normalized) != std::string::npos ||
      right.normalized.find(left.normalized) != std::string::npos) {
    return 1.0;
  }
  // The share is taken of the smaller set, so a short label loses nothing against a long
  // description: 2 common tokens between sets of 3 and 5 give 2/3.
  double overlap = 0.0;
  if (!left.tokens.empty() && !right.tokens.empty()) {
    std::size_t common = 0;
    for (const auto& token : left.tokens) common += right.tokens.count(token);
    overlap =
        static_cast<double>(common) / static_cast<double>(std::max<std::size_t>(
                                          1, std::min(left.tokens.size(), right.tokens.size())));
  }
  return std::max(text::sequence_ratio(left.normalized, right.normalized), overlap);
}

}  // namespace

double storyline_similarity(const std::string& name, const std::string& description,
                            const std::string& label, const std::string& item_description,
                            const StorylineNormalizationProfile& profile) {
  return side_similarity(similarity_side(name, description, profile),
                         similarity_side(label, item_description, profile));
}

std::string corner_quote(const std::string& value) {
  static const std::string kOpen = "「";
  static const std::string kClose = "」";
  const std::size_t open = value.find(kOpen);
  if (open == std::string::npos) return {};
  const std::size_t start = open + kOpen.size();
  const std::size_t close = value.find(kClose, start);
  if (close == std::string::npos) return {};
  const std::string inside = value.substr(start, close - start);
  // The length is counted in code points and before trimming. Only the first pair of brackets is
  // examined; when its length does not fit, later quotes are not tried.
  const std::size_t length = text::code_point_length(inside);
  if (length < 2 || length > 48) return {};
  return text::strip(inside);
}

std::string storyline_arc_label(const Json& item) {
  std::string label = item_text(item, "arc_label");
  if (label.empty()) label = item_text(item, "arc_name");
  if (!label.empty()) return text::head(label, 80);
  return corner_quote(item_text(item, "description"));
}

// Order decides mixed labels: 暗 is tested first, so a label holding both 暗 and 感情 is dark with
// growth type. 感情线 gives a romance sub line, 支线 a growth one, and an empty or unknown label falls
// through to main.
StorylineKind storyline_kind_of_label(const std::string& label_type) {
  using domain::StorylineRole;
  using domain::StorylineType;
  if (label_type.find("暗") != std::string::npos)
    return {StorylineRole::kDark, StorylineType::kGrowth};
  const bool romance = label_type.find("感情") != std::string::npos;
  if (label_type.find("支") != std::string::npos || romance) {
    return {StorylineRole::kSub, romance ? StorylineType::kRomance : StorylineType::kGrowth};
  }
  return {StorylineRole::kMain, StorylineType::kMainPlot};
}

StorylineMatcher::StorylineMatcher(const std::vector<domain::Storyline>& storylines,
                                   const StorylineNormalizationProfile& profile)
    : storylines_(storylines), profile_(profile) {}

std::optional<std::size_t> StorylineMatcher::match(const std::string& label_type_raw,
                                                   const std::string& arc_label_raw,
                                                   const std::string& description_raw) {
  const auto& storylines = storylines_;
  const auto& profile = profile_;
  // Only storylines added since the last call are normalised. A name edited after that is still
  // seen by the name rules below, which read it afresh, but not by the similarity score.
  while (sides_.size() < storylines.size()) {
    const auto& next = storylines[sides_.size()];
    sides_.push_back(similarity_side(next.name, next.description, profile));
  }
  const std::string label_type = text::strip(label_type_raw);
  const std::string arc_label = text::strip(arc_label_raw);
  const std::string description = text::strip(description_raw);
  std::vector<std::string> names;
  for (const auto& storyline : storylines) names.push_back(text::strip(storyline.name));
  if (!arc_label.empty()) {
    // The exact pass covers the whole list before containment is tried, so the label 复仇 finds the
    // storyline of that name even when 复仇之路 stands earlier.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == arc_label) return i;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].find(arc_label) != std::string::npos ||
          arc_label.find(names[i]) != std::string::npos)
        return i;
    }
  }
  if (!label_type.empty()) {
    std::optional<std::size_t> only;
    int count = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].find(label_type) != std::string::npos) {
        only = i;
        ++count;
      }
    }
    if (count == 1) return only;
  }
  // Reached when no name or several hold 主线. With the names 主线 and 复仇主线 the rule above counts two
  // and decides nothing; here only the plain default name counts, so that one is taken.
  if (label_type == "主线") {
    std::optional<std::size_t> only;
    int count = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "主线" || names[i] == "小说主线剧情" || names[i].empty()) {
        only = i;
        ++count;
      }
    }
    if (count == 1) return only;
  }
  if (const std::string quoted = corner_quote(description); !quoted.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == quoted || names[i].find(quoted) != std::string::npos ||
          quoted.find(names[i]) != std::string::npos) {
        return i;
      }
    }
  }
  const SimilaritySide item = similarity_side(arc_label, description, profile);
  std::optional<std::size_t> best;
  double best_score = -1.0;
  for (std::size_t i = 0; i < storylines.size(); ++i) {
    const auto& storyline = storylines[i];
    const SimilaritySide& side = sides_[i];
    const double score = side_similarity(side, item);
    bool candidate = score >= kStrongSimilarity;
    // In the middle band, 0.5 up to 0.66, the score needs support: a token found on both sides
    // that the profile lists as distinctive.
    if (!candidate && score >= kDistinctSimilarity) {
      for (const auto& token : side.tokens) {
        if (item.tokens.count(token) > 0 && profile.distinctive_tokens.count(token) > 0) {
          candidate = true;
          break;
        }
      }
    }
    if (!candidate) continue;
    if (!best || score > best_score) {
      best = i;
      best_score = score;
      continue;
    }
    if (score < best_score) continue;
    const auto& current = storylines[*best];
    // Scores tie easily, as every containment gives 1. The storyline active latest wins, then the
    // one starting earlier; if both are equal, the first in the list stays.
    if (storyline.last_active_chapter > current.last_active_chapter ||
        (storyline.last_active_chapter == current.last_active_chapter &&
         storyline.estimated_chapter_start < current.estimated_chapter_start)) {
      best = i;
    }
  }
  return best;
}

std::optional<std::size_t> match_storyline_for_progress_item(
    const std::vector<domain::Storyline>& storylines, const std::string& label_type,
    const std::string& arc_label, const std::string& description,
    const StorylineNormalizationProfile& profile) {
  return StorylineMatcher(storylines, profile).match(label_type, arc_label, description);
}

domain::Storyline make_storyline_from_progress_item(const std::string& novel_id, int chapter_number,
                                                    const std::string& label_type,
                                                    const std::string& arc_label,
                                                    const std::string& description) {
  const StorylineKind kind = storyline_kind_of_label(label_type);
  std::string name = text::strip(!arc_label.empty()    ? arc_label
                                 : !label_type.empty() ? label_type
                                                       : "故事线");
  // An 81-character name becomes 77 characters plus the ellipsis, 78 in all, while one of exactly
  // 80 stays whole.
  if (text::code_point_length(name) > 80) name = text::head(name, 77) + "…";
  domain::Storyline storyline(ids::uuid4(), domain::NovelId(novel_id), kind.type,
                              domain::StorylineStatus::kActive, chapter_number,
                              chapter_number + 12);
  storyline.role = kind.role;
  storyline.name = name;
  storyline.description = text::head(description, 800);
  storyline.chapter_weight = 1.0;
  storyline.progress_summary = "在第" + std::to_string(chapter_number) + "章引入";
  return storyline;
}

}  // namespace vellumor::application::narrative
