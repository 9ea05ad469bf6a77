#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/text/whole_message.h"
#include "domain/shared/clock.h"

// Readers of fields of a plain map, shared by the from_dict factories of the
// domain records. A field that is missing or null takes the fallback; a
// present field of the wrong kind throws std::invalid_argument naming it.
namespace vellumor::domain::record_fields {

// A stored record that cannot be read back. A failed load shows its text to
// the author: what is damaged and what to do, then the reader's own finding
// in brackets for a bug report ("章节的存储数据已损坏……（缺少字段：content）").
class DamagedRecordError : public text::InvalidArgument {
 public:
  // `record` names what was being read ("章节", "书"); `detail` is what is wrong with it.
  DamagedRecordError(std::string_view record, std::string detail);
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// Rethrows the error in flight from reading `record` as a DamagedRecordError
// naming it, keeping the finding of one a nested reader already raised.
// Call inside a catch block.
[[noreturn]] void rethrow_as_damaged(std::string_view record);

// Throws DamagedRecordError "记录的存储数据已损坏……（缺少字段：a, b）" naming
// every listed key that `map` lacks, in the order listed. Also throws when
// `map` is not an object.
void require(const nlohmann::ordered_json& map, std::initializer_list<std::string_view> keys);

// A text field; a non-text value is taken in its text form.
std::string text(const nlohmann::ordered_json& map, std::string_view key,
                 std::string_view fallback = "");
std::optional<std::string> optional_text(const nlohmann::ordered_json& map, std::string_view key);

// An integer field; a real is truncated toward zero.
int integer(const nlohmann::ordered_json& map, std::string_view key, int fallback);
std::optional<int> optional_integer(const nlohmann::ordered_json& map, std::string_view key);

// A chapter-like integer read strictly: an integer, a real (truncated toward
// zero) or a text holding an integer. Throws std::invalid_argument
// "<key> must be an integer" for a boolean and "<key> must be an integer, got
// <repr>" for anything else, "Missing required fields: <key>" when absent.
int strict_integer(const nlohmann::ordered_json& map, std::string_view key);
// The same, where null and the empty text mean absent.
std::optional<int> optional_strict_integer(const nlohmann::ordered_json& map, std::string_view key);

// A list of texts; a missing key or a value that is no list gives []. Items
// that are no text are taken in their JSON text form.
std::vector<std::string> text_list(const nlohmann::ordered_json& map, std::string_view key);
// A flag: a boolean, or a number (0 is false).
bool flag(const nlohmann::ordered_json& map, std::string_view key, bool fallback);
// A real number.
double real(const nlohmann::ordered_json& map, std::string_view key, double fallback);
// An optional integer as a JSON value (null when absent).
nlohmann::ordered_json nullable(std::optional<int> value);

// A local ISO-8601 time, or now when missing, null or empty. Throws
// std::invalid_argument "Invalid isoformat string: '<text>'" for text that is
// no time.
TimePoint local_time(const nlohmann::ordered_json& map, std::string_view key);

// Parses a stored ISO-8601 local time; throws as local_time.
TimePoint parse_local_time(std::string_view text);

}  // namespace vellumor::domain::record_fields
