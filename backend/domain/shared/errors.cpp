#include "domain/shared/errors.h"

#include <utility>

namespace vellumor::domain {

DomainException::DomainException(const std::string& message) : text::RuntimeError(message) {}

EntityNotFoundError::EntityNotFoundError(std::string entity_type, std::string entity_id)
    : DomainException(entity_type + " with id '" + entity_id + "' not found"),
      entity_type_(std::move(entity_type)),
      entity_id_(std::move(entity_id)) {}

EntityNotFoundError::EntityNotFoundError(std::string entity_type, std::string entity_id, const std::string& message)
    : DomainException(message), entity_type_(std::move(entity_type)), entity_id_(std::move(entity_id)) {}

NovelNotFoundError::NovelNotFoundError(const std::string& novel_id)
    : EntityNotFoundError("Novel", novel_id, "小说不存在: " + novel_id) {}

RowNotInBookError::RowNotInBookError(const std::string& what, const std::string& row_id)
    : EntityNotFoundError(what, row_id, what + "“" + row_id + "”不在本书中，请刷新后重试") {}

IdTakenError::IdTakenError(const std::string& message) : DomainException(message) {}

InvalidOperationError::InvalidOperationError(const std::string& message)
    : DomainException(message) {}

ValidationError::ValidationError(const std::string& message) : DomainException(message) {}

}  // namespace vellumor::domain
