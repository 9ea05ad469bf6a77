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

// The type and id of the record a failure names, as the code knows them
// ("Chapter", "n1/chapter-3"): callers that tell the author which id to
// change read them here, never from the message.
class NamedRecord {
 public:
  const std::string& entity_type() const { return entity_type_; }
  const std::string& entity_id() const { return entity_id_; }

 protected:
  NamedRecord(std::string entity_type, std::string entity_id);

 private:
  std::string entity_type_;
  std::string entity_id_;
};

// A record that the caller named does not exist. Routes answer 404 with the
// message as detail. The type and id stay the code's own ("Chapter",
// "n1/chapter-3"); the message is the author's, in Chinese.
class EntityNotFoundError : public DomainException, public NamedRecord {
 public:
  // Message: "{what}“{entity_id}”不存在，可能已被删除，请刷新后重试", `what`
  // being the author's word for the type (entity_noun).
  EntityNotFoundError(std::string entity_type, std::string entity_id);
  // With a message of the raiser's own, where the id alone says little.
  EntityNotFoundError(std::string entity_type, std::string entity_id, const std::string& message);
};

// The book a request names does not exist: "小说不存在: {novel_id}". Raised
// before anything is written for it.
class NovelNotFoundError : public EntityNotFoundError {
 public:
  explicit NovelNotFoundError(const std::string& novel_id);
};

// The book has no story bible yet: bible_missing_message. Type "Bible", id
// "for novel {novel_id}", as callers have always matched them.
class BibleNotFoundError : public EntityNotFoundError {
 public:
  explicit BibleNotFoundError(const std::string& novel_id);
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

// An aggregate already holds a child of that id. Message:
// "{what}“{entity_id}”已存在，请换一个编号".
class DuplicateIdError : public InvalidOperationError, public NamedRecord {
 public:
  DuplicateIdError(std::string entity_type, std::string entity_id);
};

// A child of an aggregate that it does not hold: "{what}“{entity_id}”不存在，
// 可能已被删除，请刷新后重试", as EntityNotFoundError says it.
class ChildNotFoundError : public InvalidOperationError, public NamedRecord {
 public:
  ChildNotFoundError(std::string entity_type, std::string entity_id);
};

// The author's word for a record type the domain names ("Chapter" → "章节");
// an unknown type is given as it is.
std::string entity_noun(const std::string& entity_type);
// What EntityNotFoundError says, for failures of other kinds that name a
// missing record the same way.
std::string not_found_message(const std::string& entity_type, const std::string& entity_id);
// What DuplicateIdError says: the record is there already, choose another id.
std::string already_exists_message(const std::string& entity_type, const std::string& entity_id);
// A chapter added out of turn: chapter numbers run from 1 without gaps.
std::string chapter_number_gap_message(long long expected, long long given);
// A chapter without text asked to be reviewed: says to write or generate it first.
std::string nothing_to_review_message(int chapter_number);
// A book that has no story bible yet: says to create or generate one.
std::string bible_missing_message(const std::string& novel_id);
// A character the book's story bible does not list under that name: says to
// add it there or check the name.
std::string character_not_in_bible_message(const std::string& name);

// Offered as a base for domain validation rules. Not the request-validation
// error of the HTTP layer, which shares the short name.
class ValidationError : public DomainException {
 public:
  explicit ValidationError(const std::string& message);
};

}  // namespace vellumor::domain
