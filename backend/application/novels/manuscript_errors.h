#pragma once

#include <stdexcept>
#include <string>

#include "common/text/whole_message.h"
#include "domain/shared/errors.h"

// Failures of the novel and chapter use cases beyond the domain's own. Routes
// answer ManuscriptConflictError with 409, ChapterAppendRefused (and so
// ChapterNumberRefused) with 404, InvalidNovelIdError with 422, and
// WriteNotStoredError and WriteNotConfirmedError with 503.
namespace vellumor::application {

// The request would overwrite a stored record, or a concurrent writer took
// the place the request wanted.
class ManuscriptConflictError : public domain::DomainException {
 public:
  explicit ManuscriptConflictError(const std::string& message) : domain::DomainException(message) {}
};

// add_chapter refused: "小说不存在: {novel_id}" or a chapter number out of
// turn (domain::chapter_number_gap_message).
class ChapterAppendRefused : public text::InvalidArgument {
 public:
  explicit ChapterAppendRefused(const std::string& message) : text::InvalidArgument(message) {}
};

// add_chapter refused a number that leaves a gap or repeats one.
class ChapterNumberRefused : public ChapterAppendRefused {
 public:
  using ChapterAppendRefused::ChapterAppendRefused;
};

// A client-chosen novel id that may not name a new novel (see novel_id_rules.h).
class InvalidNovelIdError : public text::InvalidArgument {
 public:
  explicit InvalidNovelIdError(const std::string& message) : text::InvalidArgument(message) {}
};

// The writer did not store a write that the caller waited for.
class WriteNotStoredError : public text::RuntimeError {
 public:
  explicit WriteNotStoredError(const std::string& message) : text::RuntimeError(message) {}
};

// The database writer did not answer a write the caller waited for in time:
// the write is still queued and may be stored later.
class WriteNotConfirmedError : public text::RuntimeError {
 public:
  explicit WriteNotConfirmedError(const std::string& message) : text::RuntimeError(message) {}
};

// What the author is told when the writer did not confirm a write in time.
inline constexpr char kWriteNotConfirmedMessage[] =
    "数据库写入繁忙，这次的修改尚未确认保存，稍后可能仍会保存：请稍后刷新查看，未保存再重试";

// A new chapter whose number another writer's row holds.
inline std::string chapter_taken_message(int number) {
  return "第 " + std::to_string(number) + " 章已被其他写入占用，请刷新后重试";
}

// A new chapter that the writer did not keep, with no other row in its place.
inline std::string chapter_not_stored_message(int number) {
  return "第 " + std::to_string(number) + " 章未能保存，请稍后重试";
}

}  // namespace vellumor::application
