/*
 * Resolves a raw id or name by scanning the novel's characters and then its props, keeping the
 * best-scoring candidate seen so far. Ids, names and prop aliases pass through the same
 * normalisation as the query, so spacing at the ends and letter case do not matter.
 */
#include "application/manuscript/entity_resolver.h"

#include <utility>

#include "common/text/unicode.h"

namespace vellumor::application::manuscript {

namespace {

std::string normalise(const std::string& raw) { return text::casefold(text::strip(raw)); }

}  // namespace

EntityResolver::EntityResolver(EntitySource characters, EntitySource props)
    : characters_(std::move(characters)), props_(std::move(props)) {}

std::optional<ResolvedEntity> EntityResolver::resolve(
    const std::string& novel_id, const std::string& raw,
    const std::set<std::string>& allowed_kinds) const {
  const std::string query = normalise(raw);
  // A blank query stops here; otherwise it would equal any blank name or alias.
  if (query.empty()) return std::nullopt;
  auto allowed = [&](const char* kind) {
    return allowed_kinds.empty() || allowed_kinds.count(kind) > 0;
  };

  std::optional<ResolvedEntity> best;
  auto offer = [&](ResolvedEntity candidate) {
    // The strict comparison keeps the earlier candidate on a tie, which is what puts characters
    // before props and earlier entries before later ones.
    if (!best || candidate.confidence > best->confidence) best = std::move(candidate);
  };
  // An empty source function is skipped, so a resolver can be built with just one of the two. The
  // scan does not stop at a name match, since a later id may beat it: for "Li", a character named
  // Li scores 0.95, but a prop with id "li" scores 1.0 and wins.
  if (allowed("character") && characters_) {
    for (const auto& entity : characters_(novel_id)) {
      if (normalise(entity.id) == query) {
        offer({entity.id, "character", entity.name, 1.0, "id"});
      } else if (normalise(entity.name) == query) {
        offer({entity.id, "character", entity.name, 0.95, "name"});
      }
    }
  }
  if (allowed("prop") && props_) {
    for (const auto& entity : props_(novel_id)) {
      if (normalise(entity.id) == query) {
        offer({entity.id, "prop", entity.name, 1.0, "id"});
      } else if (normalise(entity.name) == query) {
        offer({entity.id, "prop", entity.name, 0.95, "name"});
      } else {
        // Aliases are tried only when neither id nor name matched, and the first equal one is
        // enough.
        for (const auto& alias : entity.aliases) {
          if (normalise(alias) == query) {
            offer({entity.id, "prop", entity.name, 0.85, "alias"});
            break;
          }
        }
      }
    }
  }
  return best;
}

}  // namespace vellumor::application::manuscript
