/*
 * Finds story entities in prose in two passes and folds the hits into counted rows. The explicit
 * pass scans bytes for "[[" marks. The plain pass works on code points: it gathers candidate spans
 * for the lexicon's names and aliases, sorts them, and lets each accepted span claim its stretch
 * of text. collect_chapter_entity_rows runs both passes and hands the joined list to
 * aggregate_mentions, so the order of that list decides row order and which label is seen first.
 */
#include "application/manuscript/entity_mentions.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::manuscript {

namespace {

constexpr std::array<std::string_view, 4> kKinds = {"char", "loc", "faction", "prop"};

// Length of the mark starting at `at` ("[["), or 0 when none starts there.
std::size_t match_mark(std::string_view text, std::size_t at, ParsedMention& out) {
  // `at` must point at a "[[", which keeps `at + 2` within the text, so the substr calls below
  // cannot throw. In "[[char:c1|Li]]" the id starts at 7, the bar is at 9, the label starts at 10,
  // the closing brackets are at 12, and the result is 14. `out` is written only once the whole
  // mark has matched.
  std::size_t pos = at + 2;
  std::string_view kind;
  for (const auto candidate : kKinds) {
    if (text.substr(pos, candidate.size() + 1) == std::string(candidate) + ":") {
      kind = candidate;
      break;
    }
  }
  if (kind.empty()) return 0;
  pos += kind.size() + 1;
  const std::size_t id_start = pos;
  while (pos < text.size() && text[pos] != ']' && text[pos] != '|') ++pos;
  if (pos == id_start || pos >= text.size()) return 0;
  const std::string_view id = text.substr(id_start, pos - id_start);
  std::string_view label;
  if (text[pos] == '|') {
    const std::size_t label_start = ++pos;
    while (pos < text.size() && text[pos] != ']') ++pos;
    // A bar directly followed by "]" is no mark, while a label of spaces is accepted here and
    // trimmed to empty, which later becomes the id.
    if (pos == label_start) return 0;
    label = text.substr(label_start, pos - label_start);
  }
  // A single "]" ends the id or label as well, so "[[char:a]b]]" fails here.
  if (text.substr(pos, 2) != "]]") return 0;
  out.kind = std::string(kind);
  out.entity_id = text::strip(id);
  out.label = text::strip(label);
  return pos + 2 - at;
}

// Positions count code points of the converted text, not bytes. `order` is the index at which the
// span was collected and settles ties.
struct Span {
  std::size_t start;
  std::size_t length;
  std::size_t order;
  ParsedMention mention;
};

void collect_phrase(const std::u32string& haystack, const std::string& phrase_utf8,
                    const ParsedMention& mention, std::vector<Span>& spans) {
  const std::u32string phrase = text::to_u32(text::strip(phrase_utf8));
  // Counted after trimming and in code points, so a one-character name is ignored however many
  // bytes it takes.
  if (phrase.size() < 2) return;
  // Moving on by half the phrase also collects overlapping hits: "ABAB" in "ABABAB" is found at 0
  // and at 2. The later one can still be used when a longer span has claimed part of the earlier
  // one.
  const std::size_t step = std::max<std::size_t>(1, phrase.size() / 2);
  std::size_t from = 0;
  while (from < haystack.size()) {
    const std::size_t hit = haystack.find(phrase, from);
    if (hit == std::u32string::npos) break;
    spans.push_back({hit, phrase.size(), spans.size(), mention});
    from = hit + step;
  }
}

}  // namespace

std::vector<ParsedMention> parse_explicit_tokens(std::string_view text) {
  std::vector<ParsedMention> found;
  std::size_t at = text.find("[[");
  while (at != std::string_view::npos) {
    ParsedMention mention;
    const std::size_t length = match_mark(text, at, mention);
    if (length == 0) {
      // Advancing by one, not two, finds the mark in "[[[char:a]]", which starts at the second
      // bracket.
      at = text.find("[[", at + 1);
      continue;
    }
    // A mark with a blank id still has a length, so the scan passes over all of it without
    // recording a mention.
    if (!mention.entity_id.empty()) {
      if (mention.label.empty()) mention.label = mention.entity_id;
      found.push_back(std::move(mention));
    }
    at = text.find("[[", at + length);
  }
  return found;
}

std::vector<ParsedMention> lexicon_match_plain_names(std::string_view text,
                                                     const EntityLexicon& lexicon) {
  if (text::is_blank(text)) return {};
  const std::u32string haystack = text::to_u32(text);
  std::vector<Span> spans;
  auto add_entity = [&](const std::string& kind, const std::string& id, const std::string& name,
                        const std::vector<std::string>& aliases) {
    // An alias hit carries the entity's name as its label, not the alias found in the text.
    const ParsedMention mention{kind, id, name};
    collect_phrase(haystack, name, mention, spans);
    for (const auto& alias : aliases) collect_phrase(haystack, alias, mention, spans);
  };
  for (const auto& entry : lexicon.characters)
    add_entity("char", entry.id, entry.name, entry.aliases);
  for (const auto& entry : lexicon.locations) {
    const std::string kind = text::to_lower(entry.location_type) == "faction" ? "faction" : "loc";
    add_entity(kind, entry.id, entry.name, entry.aliases);
  }
  for (const auto& entry : lexicon.props) add_entity("prop", entry.id, entry.name, entry.aliases);

  // `order` is unique, so no two spans compare equal and the result is the same on every run.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.length != b.length) return a.length > b.length;
    if (a.start != b.start) return a.start < b.start;
    return a.order < b.order;
  });
  std::vector<bool> covered(haystack.size(), false);
  std::vector<ParsedMention> taken;
  for (auto& span : spans) {
    const auto first = covered.begin() + static_cast<std::ptrdiff_t>(span.start);
    const auto last = first + static_cast<std::ptrdiff_t>(span.length);
    // With "Annabel" and "Ann" known, "Annabel met Ann" gives Annabel at 0, drops the Ann inside
    // it, and keeps the Ann at 12. The results therefore come longest first, not in text order.
    if (std::find(first, last, true) != last) continue;
    std::fill(first, last, true);
    taken.push_back(std::move(span.mention));
  }
  return taken;
}

std::vector<MentionRow> aggregate_mentions(const std::vector<ParsedMention>& mentions) {
  std::vector<MentionRow> rows;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& mention : mentions) {
    // The map stores a position in `rows` rather than a pointer, because `rows` may reallocate as
    // it grows.
    const auto [slot, inserted] = index.try_emplace({mention.kind, mention.entity_id}, rows.size());
    if (inserted) {
      rows.push_back({mention.kind, mention.entity_id, mention.label, 1});
      continue;
    }
    auto& row = rows[slot->second];
    ++row.count;
    if (row.label.empty()) row.label = mention.label;
  }
  return rows;
}

std::vector<MentionRow> collect_chapter_entity_rows(std::string_view text,
                                                    const EntityLexicon& lexicon) {
  // Both passes read the same full text, so a known name inside a mark's label is also matched as
  // plain text.
  auto mentions = parse_explicit_tokens(text);
  auto plain = lexicon_match_plain_names(text, lexicon);
  mentions.insert(mentions.end(), std::make_move_iterator(plain.begin()),
                  std::make_move_iterator(plain.end()));
  return aggregate_mentions(mentions);
}

}  // namespace vellumor::application::manuscript
