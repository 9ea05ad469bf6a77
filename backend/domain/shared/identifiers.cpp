#include "domain/shared/identifiers.h"

#include <stdexcept>
#include <utility>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {
namespace {

std::string checked(std::string value, const char* empty_message) {
  if (text::is_blank(value)) throw vellumor::text::InvalidArgument(empty_message);
  return value;
}

}  // namespace

NovelId::NovelId(std::string value)
    : value_(checked(std::move(value), "Novel ID cannot be empty")) {}

ChapterId::ChapterId(std::string value)
    : value_(checked(std::move(value), "Chapter ID cannot be empty")) {}

CharacterId::CharacterId(std::string value)
    : value_(checked(std::move(value), "Character ID cannot be empty")) {}

CharacterId CharacterId::generate() { return CharacterId(ids::uuid4()); }

}  // namespace vellumor::domain
