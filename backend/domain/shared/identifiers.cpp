/*
 * Builds the id values: each constructor sends its text through one shared check before storing
 * it, and a generated id takes that same path.
 */
#include "domain/shared/identifiers.h"

#include <stdexcept>
#include <utility>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {
namespace {

// Returns the text it was given so the check can sit inside an initializer list; a blank text
// throws before value_ is set.
std::string checked(std::string value, const char* empty_message) {
  if (text::is_blank(value)) throw vellumor::text::InvalidArgument(empty_message);
  return value;
}

}  // namespace

NovelId::NovelId(std::string value)
    : value_(checked(std::move(value),
                     "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试")) {}

ChapterId::ChapterId(std::string value)
    : value_(checked(std::move(value),
                     "章节编号为空：请求没有指明是哪一章，请刷新页面后重新打开该章再试")) {}

CharacterId::CharacterId(std::string value)
    : value_(checked(std::move(value),
                     "角色编号为空：请求没有指明是哪个角色，请刷新页面后重新选择该角色再试")) {}

CharacterId CharacterId::generate() { return CharacterId(ids::uuid4()); }

}  // namespace vellumor::domain
