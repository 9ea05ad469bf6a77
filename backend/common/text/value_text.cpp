#include "common/text/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, char prefix, std::uint32_t value, int width) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

// Printable in the sense of the message texts: everything except control,
// format, surrogate, private-use, unassigned and separator characters, with
// the plain blank allowed.
bool is_printable(char32_t code_point) {
  if (code_point == U' ') return true;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

char pick_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

void append_string_repr(std::string& out, std::string_view utf8) {
  const char quote = pick_quote(utf8);
  out.push_back(quote);
  for (std::size_t offset = 0; offset < utf8.size();) {
    const char32_t code_point = decode_next(utf8, offset);
    if (code_point == static_cast<char32_t>(quote) || code_point == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code_point));
    } else if (code_point == U'\t') {
      out.append("\\t");
    } else if (code_point == U'\n') {
      out.append("\\n");
    } else if (code_point == U'\r') {
      out.append("\\r");
    } else if (code_point < 0x20 || code_point == 0x7F) {
      append_hex(out, 'x', code_point, 2);
    } else if (code_point < 0x7F || is_printable(code_point)) {
      append_utf8(out, code_point);
    } else if (code_point <= 0xFF) {
      append_hex(out, 'x', code_point, 2);
    } else if (code_point <= 0xFFFF) {
      append_hex(out, 'u', code_point, 4);
    } else {
      append_hex(out, 'U', code_point, 8);
    }
  }
  out.push_back(quote);
}

void append_bytes_repr(std::string& out, const std::vector<std::uint8_t>& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const char quote = pick_quote(view);
  out.push_back('b');
  out.push_back(quote);
  for (const std::uint8_t byte : bytes) {
    if (byte == static_cast<std::uint8_t>(quote) || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    } else if (byte == '\t') {
      out.append("\\t");
    } else if (byte == '\n') {
      out.append("\\n");
    } else if (byte == '\r') {
      out.append("\\r");
    } else if (byte < 0x20 || byte >= 0x7F) {
      append_hex(out, 'x', byte, 2);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back(quote);
}

template <typename Json>
void append_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("None");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(value.template get<bool>() ? "True" : "False");
      return;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(value.template get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(value.template get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      out.append(float_text(value.template get<double>()));
      return;
    case nlohmann::json::value_t::string:
      append_string_repr(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      append_bytes_repr(out, value.get_binary());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.append(", ");
        first = false;
        append_repr(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        append_string_repr(out, it.key());
        out.append(": ");
        append_repr(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
}

template <typename Json>
std::string repr_of(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

template <typename Json>
std::string str_of(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  return repr_of(value);
}

// Inserts a comma between every three digits of the integer part of a
// formatted number ("-1234.50" -> "-1,234.50").
std::string group_thousands(std::string_view number) {
  std::size_t digits_start = !number.empty() && number.front() == '-' ? 1 : 0;
  std::size_t digits_end = number.find('.');
  if (digits_end == std::string_view::npos) digits_end = number.size();
  std::string out(number.substr(0, digits_start));
  for (std::size_t i = digits_start; i < digits_end; ++i) {
    if (i > digits_start && (digits_end - i) % 3 == 0) out.push_back(',');
    out.push_back(number[i]);
  }
  out.append(number.substr(digits_end));
  return out;
}

// printf's "%.*f" converts the exact binary value and breaks exact ties
// to even, which is the rounding every stored number went through.
std::string fixed(double value, int decimals) {
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Rounds to a multiple of 10^places (places >= 1), half to even, on the exact
// value: the integer part is exact, and a non-zero fraction only matters to
// break a tie upwards.
double round_to_tens(double value, int places) {
  const double whole = std::trunc(value);
  const bool has_fraction = whole != value;
  std::string digits = fixed(std::fabs(whole), 0);
  if (digits.size() < static_cast<std::size_t>(places) + 1) {
    digits.insert(0, static_cast<std::size_t>(places) + 1 - digits.size(), '0');
  }
  const std::size_t cut = digits.size() - static_cast<std::size_t>(places);
  std::string kept = digits.substr(0, cut);
  const std::string_view dropped = std::string_view(digits).substr(cut);
  bool round_up = dropped.front() > '5';
  if (dropped.front() == '5') {
    const bool above_half =
        has_fraction || dropped.find_first_not_of('0', 1) != std::string_view::npos;
    round_up = above_half || (kept.back() - '0') % 2 == 1;
  }
  if (round_up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  std::string text = std::signbit(value) ? "-" : "";
  text += kept;
  text.append(static_cast<std::size_t>(places), '0');
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

std::string repr(const nlohmann::json& value) { return repr_of(value); }
std::string repr(const nlohmann::ordered_json& value) { return repr_of(value); }
std::string str(const nlohmann::json& value) { return str_of(value); }
std::string str(const nlohmann::ordered_json& value) { return str_of(value); }

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t exponent_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, exponent_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(exponent_at + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits.front());
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char exponent_buffer[16];
    std::snprintf(exponent_buffer, sizeof exponent_buffer, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    out.append(exponent_buffer);
    return out;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// One rule for both JSON flavours (sorted and insertion-ordered objects).
template <typename Json>
bool loose_truth(const Json& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return false;
    case nlohmann::detail::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::detail::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case nlohmann::detail::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case nlohmann::detail::value_t::number_float:
      return value.template get<double>() !=
             0.0;  // NaN is true, as it is in the stored formats' readers
    case nlohmann::detail::value_t::string:
      return !value.template get_ref<const std::string&>().empty();
    case nlohmann::detail::value_t::binary:
      return !value.get_binary().empty();
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
      return !value.empty();
  }
  return false;
}

}  // namespace

bool is_truthy(const nlohmann::json& value) { return loose_truth(value); }

bool is_truthy(const nlohmann::ordered_json& value) { return loose_truth(value); }

bool is_truthy_text(std::string_view text) {
  const std::string word = to_lower(strip(text));
  return word == "1" || word == "yes" || word == "true";
}

double round_half_even(double value, int digits) {
  // Past these bounds every double is already exact, or rounds to zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(value) || value == 0.0 || digits > kMaxDigits) return value;
  if (digits < kMinDigits) return 0.0 * value;
  if (digits < 0) return round_to_tens(value, -digits);
  return std::strtod(fixed(value, digits).c_str(), nullptr);
}

std::string thousands(std::int64_t value) { return group_thousands(std::to_string(value)); }

std::string thousands(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return group_thousands(fixed(value, decimals < 0 ? 0 : decimals));
}

}  // namespace vellumor::text
