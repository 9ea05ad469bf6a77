#pragma once

#include <stdexcept>
#include <string>

#include "common/text/whole_message.h"

namespace vellumor::domain {

// Base of the errors that domain rules raise. Routes map the subclasses to
// HTTP answers; anything else that derives from it ends the request as 500.
// Messages name ids as the client sent them, so each keeps its whole text.
class DomainException : public text::RuntimeError {
 public:
  explicit DomainException(const std::string& message);
};

// A record that the caller named does not exist. Routes answer 404 with the
// message as detail.
class EntityNotFoundError : public DomainException {
 public:
  // Message: "{entity_type} with id '{entity_id}' not found".
  EntityNotFoundError(std::string entity_type, std::string entity_id);

 protected:
  EntityNotFoundError(std::string entity_type, std::string entity_id, const std::string& message);

 public:

  const std::string& entity_type() const { return entity_type_; }
  const std::string& entity_id() const { return entity_id_; }

 private:
  std::string entity_type_;
  std::string entity_id_;
};

// The book a request names does not exist: "小说不存在: {novel_id}". Raised
// before anything is written for it.
class NovelNotFoundError : public EntityNotFoundError {
 public:
  explicit NovelNotFoundError(const std::string& novel_id);
};

// A row named by id exists in no book, or only in another book than the one
// the request names; both read the same, so a caller learns nothing about
// other books. Message: "{what}“{id}”不在本书中，请刷新后重试".
class RowNotInBookError : public EntityNotFoundError {
 public:
  RowNotInBookError(const std::string& what, const std::string& row_id);
};

// An id chosen by the caller already names another record that the request
// would take over. Routes answer 409 with the message.
class IdTakenError : public DomainException {
 public:
  explicit IdTakenError(const std::string& message);
};

// An operation that would break an aggregate's rule (a chapter out of
// sequence, a duplicate or missing child id).
class InvalidOperationError : public DomainException {
 public:
  explicit InvalidOperationError(const std::string& message);
};

// Offered as a base for domain validation rules. Not the request-validation
// error of the HTTP layer, which shares the short name.
class ValidationError : public DomainException {
 public:
  explicit ValidationError(const std::string& message);
};

}  // namespace vellumor::domain
