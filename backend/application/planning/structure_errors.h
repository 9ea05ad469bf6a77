#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "common/text/whole_message.h"
#include "domain/shared/errors.h"

// The refusals of the structure tree service, each answered by its own
// status: a missing node 404, an unknown node type 400, a planning run that
// could not produce a structure 503, a chapter number already on the tree
// 409.
namespace vellumor::application {

// A missing record like any other, so the HTTP layer answers it 404 with its
// message; the type is the node's role ("Structure node", "Parent structure node").
class StructureNodeNotFound : public domain::EntityNotFoundError {
 public:
  StructureNodeNotFound(std::string entity_type, std::string node_id, const std::string& message)
      : domain::EntityNotFoundError(std::move(entity_type), std::move(node_id), message) {}
};

class InvalidNodeTypeError : public text::InvalidArgument {
 public:
  using text::InvalidArgument::InvalidArgument;
};

class PlanningUnavailableError : public text::RuntimeError {
 public:
  using text::RuntimeError::RuntimeError;
};

// A chapter node would share its number with another chapter node of the
// book: both would open, and delete, the same chapter text.
class ChapterNumberTaken : public text::RuntimeError {
 public:
  using text::RuntimeError::RuntimeError;
};

}  // namespace vellumor::application
