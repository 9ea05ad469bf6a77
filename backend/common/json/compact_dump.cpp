/*
 * Writes a JSON value as compact text by walking it recursively and appending to one string. A
 * first walk over the value estimates the size and reserves the room, and a second one writes the
 * bytes. The templates serve both the sorted and the insertion-ordered JSON type, so members come
 * out in whatever order the container iterates. Strings and keys go through the shared string
 * writer, and integers through std::to_chars.
 */
#include "common/json/compact_dump.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json/json_string_writer.h"

namespace vellumor::json_text {

namespace {

// An upper estimate of the compact text's size, so the answer is written
// into one allocation instead of growing (and copying megabytes of chapter
// text) several times.
template <typename JsonType>
std::size_t estimated_size(const JsonType& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      // The 2 is for the quotes. Escapes are not counted, so a text full of them can still make
      // the output grow while it is written.
      return value.template get_ref<const typename JsonType::string_t&>().size() + 2;
    case nlohmann::json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, member] :
           value.template get_ref<const typename JsonType::object_t&>()) {
        // The 4 covers the key's quotes, the colon and a comma. For {"a":1} the sum is 2 + 1 + 4 +
        // 24 = 31, against 7 bytes written.
        size += key.size() + 4 + estimated_size(member);
      }
      return size;
    }
    case nlohmann::json::value_t::array: {
      std::size_t size = 2;
      for (const auto& item : value.template get_ref<const typename JsonType::array_t&>()) {
        size += 1 + estimated_size(item);
      }
      return size;
    }
    default:
      return 24;
  }
}

template <typename Int>
void append_integer(std::string& out, Int number) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
  // cannot run out of room and its error code is not looked at.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

template <typename JsonType>
void append_value(std::string& out, const JsonType& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<const typename JsonType::string_t&>());
      return;
    case nlohmann::json::value_t::number_integer:
      append_integer(out, value.template get<typename JsonType::number_integer_t>());
      return;
    // Kept apart from the signed case so that values above 9223372036854775807 keep their
    // magnitude instead of turning negative.
    case nlohmann::json::value_t::number_unsigned:
      append_integer(out, value.template get<typename JsonType::number_unsigned_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double number = value.template get<double>();
      // JSON has no text for NaN or the infinities, so they become null, as in the library's own
      // dump.
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      // The library's own shortest round-trip form ("1.0", "1e-05").
      char buffer[64];
      const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
      out.append(buffer, static_cast<std::size_t>(end - buffer));
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] :
           value.template get_ref<const typename JsonType::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.template get_ref<const typename JsonType::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    default:
      // Binary and discarded values never reach an answer in practice; the
      // library says what their text is.
      out += value.dump(-1, ' ', false, JsonType::error_handler_t::replace);
      return;
  }
}

template <typename JsonType>
void append_with_room(std::string& out, const JsonType& value) {
  // Counts what `out` already holds, since the append forms add to existing text. Room is reserved
  // once, for the outermost value; nested values go straight to append_value.
  out.reserve(out.size() + estimated_size(value));
  append_value(out, value);
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) {
  std::string out;
  append_with_room(out, value);
  return out;
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  std::string out;
  append_with_room(out, value);
  return out;
}

void append_compact(std::string& out, const nlohmann::json& value) { append_with_room(out, value); }
void append_compact(std::string& out, const nlohmann::ordered_json& value) {
  append_with_room(out, value);
}

}  // namespace vellumor::json_text
