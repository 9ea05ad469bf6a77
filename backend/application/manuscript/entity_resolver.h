#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Turns a raw character or prop name or id, as a model writes it, into the
// novel's canonical entity.
namespace vellumor::application::manuscript {

struct ResolvedEntity {
  std::string id;
  std::string entity_type;  // "character" or "prop"
  std::string name;
  double confidence = 0.0;  // 1.0 by id, 0.95 by name, 0.85 by prop alias
  std::string matched_by;   // "id", "name" or "alias"
};

struct ResolvableEntity {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
};

// Lists a novel's entities; called afresh on every resolve.
using EntitySource = std::function<std::vector<ResolvableEntity>(const std::string& novel_id)>;

class EntityResolver {
 public:
  EntityResolver(EntitySource characters, EntitySource props);

  // Compares trimmed, case-folded texts. Empty `allowed_kinds`: both kinds.
  // The best confidence wins; among equals, characters before props.
  std::optional<ResolvedEntity> resolve(const std::string& novel_id, const std::string& raw,
                                        const std::set<std::string>& allowed_kinds = {}) const;

 private:
  EntitySource characters_;
  EntitySource props_;
};

}  // namespace vellumor::application::manuscript
