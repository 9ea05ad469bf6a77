/*
 * Finds the opening profile for a genre label and packs it with the fixed rules. split_genre_label
 * gives the two levels, find_profile searches the document from the most specific entry to the
 * first-level default, and build_record copies what was found into a GenreOpeningProfile. Between
 * these steps a Match only points into the document, so the document must stay alive until
 * build_record has returned.
 */
#include "application/taxonomy/opening_profile.h"

#include <memory>
#include <utility>

#include "application/taxonomy/genre_label.h"
#include "application/taxonomy/taxonomy_cache.h"
#include "application/taxonomy/taxonomy_errors.h"
#include "common/text/unicode.h"

namespace vellumor::application {

using nlohmann::ordered_json;

namespace {

// map_at returns references, so its fallback must outlive the call; a static object does.
const ordered_json& empty_map() {
  static const ordered_json empty = ordered_json::object();
  return empty;
}

// The map under `key`, or null when the key is missing or holds anything
// else: only a map can serve as a profile.
const ordered_json* find_map(const ordered_json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return (it != map.end() && it->is_object()) ? &*it : nullptr;
}

// The map under `key`, or an empty map when the key is missing or holds
// anything else: a damaged section reads as an absent one.
const ordered_json& map_at(const ordered_json& map, std::string_view key) {
  const ordered_json* found = find_map(map, key);
  return found != nullptr ? *found : empty_map();
}

// A lone text counts as a one-item list; it must not be taken apart.
ordered_json list_or_empty(const ordered_json& profile, std::string_view key) {
  auto it = profile.find(key);
  if (it == profile.end() || it->is_null()) return ordered_json::array();
  if (it->is_array()) return *it;
  if (it->is_string()) return ordered_json::array({*it});
  // Any other kind of value, such as a number or a map, reads as an empty list.
  return ordered_json::array();
}

// What find_profile hands to build_record. `profile` is borrowed from the document and is null
// when nothing matched; `source_level` points to string literals and needs no owner.
struct Match {
  const ordered_json* profile = nullptr;
  std::string major;
  std::string theme;
  const char* source_level = "";
};

// Returns the name unchanged unless its alias is a text that still holds something after trimming,
// so a blank alias cannot erase the genre.
std::string follow_alias(const ordered_json& aliases, std::string major) {
  if (!aliases.is_object()) return major;
  auto it = aliases.find(major);
  if (it == aliases.end() || !it->is_string()) return major;
  std::string target = text::strip(it->get<std::string>());
  return target.empty() ? major : target;
}

Match find_profile(const ordered_json& document, std::string major, std::string theme) {
  const ordered_json& profiles = map_at(document, "profiles");
  // Followed once: the target is not looked up again.
  major = follow_alias(map_at(document, "primary_aliases"), std::move(major));

  // With both levels known, the exact second-level profile wins. A miss goes on to the first-level
  // default.
  if (!major.empty() && !theme.empty()) {
    if (const ordered_json* entry = find_map(map_at(profiles, major), theme)) {
      return {entry, major, theme, "secondary"};
    }
  }
  if (!major.empty() && theme.empty()) {
    // A bare second-level name: usable only when one first level claims it.
    const ordered_json* hit = nullptr;
    std::string hit_major;
    int hits = 0;
    // All first levels are searched without stopping at the first hit, because a second hit makes
    // the name ambiguous. If only "玄幻" holds "仙侠", the label "仙侠" resolves to major "玄幻" and theme
    // "仙侠"; if two first levels hold it, hits is 2 and the search goes on to the defaults.
    for (const auto& [candidate_major, themes] : profiles.items()) {
      const ordered_json* entry = find_map(themes, major);
      if (entry == nullptr) continue;
      ++hits;
      hit = entry;
      hit_major = candidate_major;
    }
    if (hits == 1) return {hit, hit_major, major, "secondary_alias"};
  }
  if (!major.empty()) {
    // Reached by a bare first-level name, by an ambiguous bare name and by an unknown second
    // level. The last keeps its theme, so the record can name a theme while source_level says
    // "primary_default".
    if (const ordered_json* entry = find_map(map_at(document, "primary_defaults"), major)) {
      return {entry, major, theme, "primary_default"};
    }
  }
  return {nullptr, major, theme, ""};
}

// Needs a match whose profile is not null, which the caller checks. The values are copied out of
// the document, so the record stays valid after the document is gone.
GenreOpeningProfile build_record(const Match& match) {
  const ordered_json& profile = *match.profile;
  ordered_json promises = list_or_empty(profile, "reader_promise");

  ordered_json opening = ordered_json::object();
  // Copied here because the same list is moved into the contract below; that move must stay the
  // last use of `promises`.
  opening["reader_promise"] = promises;
  opening["opening_mechanism"] = map_at(profile, "opening_mechanism");
  opening["metric_snapshot"] = map_at(profile, "metric_snapshot");
  opening["genre_major"] = match.major;
  opening["genre_theme"] = match.theme;
  opening["source_level"] = match.source_level;

  ordered_json contract = ordered_json::object();
  contract["first_screen_hook"] = kFirstScreenHookRule;
  contract["chapter_1_payoff"] = kChapterOnePayoffRule;
  contract["chapter_3_lock"] = kChapterThreeLockRule;
  contract["chapter_10_loop"] = kChapterTenLoopRule;
  contract["reader_promise"] = std::move(promises);

  // A profile without rhythm constraints gets an empty map, so the prompt variable still exists.
  return GenreOpeningProfile(match.major, match.theme, match.source_level, std::move(opening),
                             std::move(contract), map_at(profile, "rhythm_constraints"));
}

}  // namespace

GenreOpeningProfile::GenreOpeningProfile(std::string genre_major, std::string genre_theme,
                                         std::string source_level, ordered_json opening_profile,
                                         ordered_json reader_contract,
                                         ordered_json rhythm_constraints)
    : genre_major_(std::move(genre_major)),
      genre_theme_(std::move(genre_theme)),
      source_level_(std::move(source_level)),
      opening_profile_(std::move(opening_profile)),
      reader_contract_(std::move(reader_contract)),
      rhythm_constraints_(std::move(rhythm_constraints)) {}

ordered_json GenreOpeningProfile::as_variables() const {
  ordered_json variables = ordered_json::object();
  variables["genre_opening_profile"] = opening_profile_;
  variables["genre_reader_contract"] = reader_contract_;
  variables["genre_rhythm_constraints"] = rhythm_constraints_;
  return variables;
}

std::optional<GenreOpeningProfile> resolve_opening_profile(std::string_view genre_label,
                                                           const ordered_json* bundle,
                                                           bool strict) {
  auto [major, theme] = split_genre_label(genre_label);
  // Declared outside the `if` so that it holds the document until build_record has copied from it.
  // Inside the block it would be released too early, and an eviction by another thread could then
  // leave `bundle` and the match dangling.
  std::shared_ptr<const ordered_json> cached;
  if (bundle == nullptr) {
    cached = get_opening_profile_bundle_cached();
    bundle = cached.get();
  }
  Match match = find_profile(*bundle, std::move(major), std::move(theme));
  if (match.profile != nullptr) return build_record(match);
  if (!strict) return std::nullopt;
  // Made from the caller's label again: `major` and `theme` have been moved from, and the match
  // may carry an alias target in place of the name the book uses.
  std::string label = text::strip(genre_label);
  throw OpeningProfileError(kOpeningProfileMissing +
                            (label.empty() ? std::string(kEmptyGenreLabel) : label));
}

}  // namespace vellumor::application
