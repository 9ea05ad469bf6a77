#include "domain/shared/base_entity.h"

#include <functional>
#include <utility>

namespace vellumor::domain {

// Copies the first stamp instead of reading the clock twice, so a new entity has equal times until
// touch runs.
BaseEntity::BaseEntity(std::string id) : id_(std::move(id)), created_at_(utcnow()) {
  updated_at_ = created_at_;
}

void BaseEntity::touch() { updated_at_ = utcnow(); }

std::size_t BaseEntityHash::operator()(const BaseEntity& entity) const {
  return std::hash<std::string>{}(entity.id());
}

}  // namespace vellumor::domain
