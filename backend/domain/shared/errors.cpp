#include "domain/shared/errors.h"

#include <utility>

namespace vellumor::domain {

DomainException::DomainException(const std::string& message) : std::runtime_error(message) {}

EntityNotFoundError::EntityNotFoundError(std::string entity_type, std::string entity_id)
    : DomainException(entity_type + " with id '" + entity_id + "' not found"),
      entity_type_(std::move(entity_type)),
      entity_id_(std::move(entity_id)) {}

InvalidOperationError::InvalidOperationError(const std::string& message)
    : DomainException(message) {}

ValidationError::ValidationError(const std::string& message) : DomainException(message) {}

}  // namespace vellumor::domain
