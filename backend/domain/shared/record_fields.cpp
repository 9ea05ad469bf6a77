/*
 * Reads typed fields out of JSON maps. Most readers go through one lookup that folds a missing
 * key, a null and a map that is no object into a null pointer, which they turn into a fallback,
 * nullopt or an empty list; a present value is then converted. The required integer instead tests
 * for the key first. Failed conversions throw InvalidArgument, and a loader's catch block can turn
 * that into an error naming the damaged record.
 */
#include "domain/shared/record_fields.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"

namespace vellumor::domain::record_fields {
namespace {

using Json = nlohmann::ordered_json;

// The pointer refers into `map` itself, so it must not outlive the map or a change to it.
const Json* find(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

// Booleans count as 1 and 0. A number outside the int range leaves its branch without returning
// and reaches the throw at the end.
int to_int(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // Read in 64 bits so that 3000000000 is seen to be out of range instead of being narrowed to
    // some other int.
    const auto wide = value.get<std::int64_t>();
    if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max()) {
      return static_cast<int>(wide);
    }
  } else if (value.is_number_float()) {
    // The range test comes before the cast because casting an out-of-range double to int is
    // undefined. 3.9 gives 3 and -3.9 gives -3; NaN fails both comparisons and throws.
    const double real = std::trunc(value.get<double>());
    if (real >= std::numeric_limits<int>::min() && real <= std::numeric_limits<int>::max()) {
      return static_cast<int>(real);
    }
  }
  throw vellumor::text::InvalidArgument(std::string(key) + " must be an integer, got " +
                                        text::repr(nlohmann::json(value)));
}

// Differs from to_int in two kinds only: a boolean is refused, and a text is parsed. Everything
// else is passed on to to_int.
int strict_to_int(const Json& value, std::string_view key) {
  if (value.is_boolean())
    throw vellumor::text::InvalidArgument(std::string(key) + " must be an integer");
  if (value.is_string()) {
    const std::string trimmed = text::strip(value.get_ref<const std::string&>());
    std::size_t used = 0;
    try {
      // stoll throws when it finds no digits or the number overflows; the catch swallows that so
      // these cases end in the same message, which names the key.
      const long long parsed = std::stoll(trimmed, &used, 10);
      // `used` must reach the end of the text: "12" passes, while "12a" stops after two of three
      // characters and is refused. The text "1.5" is refused too, although the real 1.5 gives 1.
      if (used == trimmed.size() && parsed >= std::numeric_limits<int>::min() &&
          parsed <= std::numeric_limits<int>::max()) {
        return static_cast<int>(parsed);
      }
    } catch (const std::exception&) {
      // Falls through to the error below.
    }
    throw vellumor::text::InvalidArgument(std::string(key) + " must be an integer, got " +
                                          text::repr(nlohmann::json(value)));
  }
  return to_int(value, key);
}

}  // namespace

int strict_integer(const Json& map, std::string_view key) {
  // Throws DamagedRecordError for a missing key or a map that is no object, so the at() below
  // finds its key. A null passes this test and gets its own error.
  require(map, {key});
  const Json& value = map.at(std::string(key));
  if (value.is_null()) {
    throw vellumor::text::InvalidArgument(std::string(key) + " must be an integer, got None");
  }
  return strict_to_int(value, key);
}

std::optional<int> optional_strict_integer(const Json& map, std::string_view key) {
  const Json* value = find(map, key);
  if (value == nullptr) return std::nullopt;
  // Only the truly empty text means absent; a text of blanks goes on to the parser, is stripped to
  // nothing and throws.
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
  return strict_to_int(*value, key);
}

// `detail` is copied into the message before it is moved, because the base class is initialized
// ahead of detail_.
DamagedRecordError::DamagedRecordError(std::string_view record, std::string detail)
    : text::InvalidArgument(std::string(record) +
                            "的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份恢"
                            "复，并反馈这个问题（" +
                            detail + "）"),
      detail_(std::move(detail)) {}

// The bare `throw` needs an exception in flight; without one the program terminates.
// DamagedRecordError is caught first because the general handler would also match it and would
// wrap its whole message, not just its finding, in the new one.
void rethrow_as_damaged(std::string_view record) {
  try {
    throw;
  } catch (const DamagedRecordError& error) {
    throw DamagedRecordError(record, error.detail());
  } catch (const std::exception& error) {
    throw DamagedRecordError(record, vellumor::text::error_text(error));
  }
}

// Collects all missing keys before throwing: with keys a, b, c and only b present, the detail
// lists "a, c". A key whose value is null counts as present.
void require(const Json& map, std::initializer_list<std::string_view> keys) {
  std::string missing;
  for (std::string_view key : keys) {
    if (map.is_object() && map.contains(key)) continue;
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  // The record name here is a generic one; rethrow_as_damaged replaces it with the caller's and
  // keeps the detail.
  if (!missing.empty()) throw DamagedRecordError("记录", "缺少字段：" + missing);
}

std::string text(const Json& map, std::string_view key, std::string_view fallback) {
  const Json* value = find(map, key);
  if (value == nullptr) return std::string(fallback);
  if (value->is_string()) return value->get<std::string>();
  // `text::` still means the namespace inside this function of the same name, since lookup before
  // `::` ignores functions.
  return text::str(nlohmann::json(*value));
}

std::optional<std::string> optional_text(const Json& map, std::string_view key) {
  // Presence is settled here, so the fallback of text() is not used.
  if (find(map, key) == nullptr) return std::nullopt;
  return text(map, key);
}

int integer(const Json& map, std::string_view key, int fallback) {
  const Json* value = find(map, key);
  return value == nullptr ? fallback : to_int(*value, key);
}

std::optional<int> optional_integer(const Json& map, std::string_view key) {
  const Json* value = find(map, key);
  if (value == nullptr) return std::nullopt;
  return to_int(*value, key);
}

std::vector<std::string> text_list(const Json& map, std::string_view key) {
  std::vector<std::string> out;
  const Json* value = find(map, key);
  if (value == nullptr || !value->is_array()) return out;
  // Other items are kept, not skipped: 3 becomes "3" and null becomes "null", so the list keeps
  // its length.
  for (const auto& item : *value)
    out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

bool flag(const Json& map, std::string_view key, bool fallback) {
  const Json* value = find(map, key);
  if (value == nullptr) return fallback;
  return value->is_boolean() ? value->get<bool>() : text::is_truthy(*value);
}

double real(const Json& map, std::string_view key, double fallback) {
  const Json* value = find(map, key);
  if (value == nullptr) return fallback;
  // Unlike to_int, a boolean is refused here, and so is a number written as text.
  if (value->is_number() && !value->is_boolean()) return value->get<double>();
  throw vellumor::text::InvalidArgument(std::string(key) + " must be a number, got " +
                                        text::repr(nlohmann::json(*value)));
}

Json nullable(std::optional<int> value) { return value ? Json(*value) : Json(); }

TimePoint parse_local_time(std::string_view stored) {
  const auto parsed = timestamps::parse(stored, /*naive_is_local=*/true);
  if (!parsed) {
    throw vellumor::text::InvalidArgument("Invalid isoformat string: " +
                                          text::repr(nlohmann::json(std::string(stored))));
  }
  // The cast drops any part of the time finer than a microsecond.
  return std::chrono::time_point_cast<std::chrono::microseconds>(*parsed);
}

TimePoint local_time(const Json& map, std::string_view key) {
  const Json* value = find(map, key);
  if (value == nullptr || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    // The current time is taken at each call, so reading the same record twice without this field
    // gives two different times.
    return utcnow();
  }
  if (!value->is_string()) {
    throw vellumor::text::InvalidArgument("Invalid isoformat string: " +
                                          text::repr(nlohmann::json(*value)));
  }
  return parse_local_time(value->get_ref<const std::string&>());
}

}  // namespace vellumor::domain::record_fields
