#pragma once

#include <stdexcept>

// The refusals of the structure tree service, each answered by its own
// status: a missing node 404, an unknown node type 400, a planning run that
// could not produce a structure 503, a chapter number already on the tree
// 409.
namespace vellumor::application {

class StructureNodeNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidNodeTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class PlanningUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A chapter node would share its number with another chapter node of the
// book: both would open, and delete, the same chapter text.
class ChapterNumberTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vellumor::application
