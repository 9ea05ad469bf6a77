#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Which story entities a chapter's prose mentions: the explicit marks
// "[[kind:id|label]]" and plain occurrences of known names and aliases.
// Pure functions; no model call, no storage.
namespace vellumor::application::manuscript {

struct ParsedMention {
  std::string kind;  // "char", "loc", "faction" or "prop"
  std::string entity_id;
  std::string label;
  bool operator==(const ParsedMention&) const = default;
};

struct CharacterEntry {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
};

struct LocationEntry {
  std::string id;
  std::string name;
  std::string location_type;  // "faction" (any case) makes its mentions factions
  std::vector<std::string> aliases;
};

struct PropEntry {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
};

struct EntityLexicon {
  std::vector<CharacterEntry> characters;
  std::vector<LocationEntry> locations;
  std::vector<PropEntry> props;
};

// One row of a chapter's mention index.
struct MentionRow {
  std::string kind;
  std::string entity_id;
  std::string label;
  int count = 0;
  bool operator==(const MentionRow&) const = default;
};

// The explicit marks, in text order. Ids and labels are trimmed; a mark with
// a blank id is skipped; an empty label becomes the id.
std::vector<ParsedMention> parse_explicit_tokens(std::string_view text);

// Plain occurrences of names and aliases of at least two characters; where
// spans overlap the longest wins (then the earliest, then the first listed).
std::vector<ParsedMention> lexicon_match_plain_names(std::string_view text,
                                                     const EntityLexicon& lexicon);

// One row per (kind, id), in the order of first mention; the label is the
// first non-empty one.
std::vector<MentionRow> aggregate_mentions(const std::vector<ParsedMention>& mentions);

// Explicit marks first, then lexicon matches, aggregated.
std::vector<MentionRow> collect_chapter_entity_rows(std::string_view text,
                                                    const EntityLexicon& lexicon);

}  // namespace vellumor::application::manuscript
