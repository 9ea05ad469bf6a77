/*
 * Writes JSON values as text in several fixed styles, for both the sorted and the
 * insertion-ordered value type. Each public function passes its options through dump_any to a
 * short-lived Writer, which walks the value recursively and appends everything to one output
 * string. Strings and object keys go through append_string, which hands well-formed text to the
 * faster writer unless ASCII output is asked for. The options decide separators, line breaks, key
 * order and escaping; the walk itself is the same for all styles.
 */
#include "common/json/json_text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_string_writer.h"
#include "common/text/code_points.h"
#include "common/text/utf8_scan.h"
#include "common/text/value_text.h"

namespace vellumor::json_text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first, so 0x1F comes out as 001f. Only the low 16 bits
// of the unit are used; larger code points must be split by the caller.
void append_u_escape(std::string& out, std::uint32_t unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(unit >> shift) & 0xF]);
}

void append_string(std::string& out, std::string_view utf8, bool ensure_ascii) {
  // Raw UTF-8 that is well-formed needs escapes only for a few ASCII bytes:
  // copied in runs between them (stored documents run to megabytes).
  if (!ensure_ascii && text::scan::valid_utf8(utf8)) {
    append_valid_json_string(out, utf8);
    return;
  }
  out.push_back('"');
  // The loop header does not advance: the ASCII branch adds one, and decode_next has to move
  // offset past the bytes it read.
  for (std::size_t offset = 0; offset < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[offset]);
    if (byte < 0x80) {
      ++offset;
      switch (byte) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          // DEL counts as non-ASCII for the escaped form only.
          if (byte < 0x20 || (byte == 0x7F && ensure_ascii))
            append_u_escape(out, byte);
          else
            out.push_back(static_cast<char>(byte));
      }
      continue;
    }
    // Invalid bytes decode as U+FFFD so the output is always valid UTF-8.
    const char32_t code_point = text::decode_next(utf8, offset);
    if (!ensure_ascii) {
      text::append_utf8(out, code_point);
    } else if (code_point < 0x10000) {
      append_u_escape(out, code_point);
    } else {
      // Code points beyond 16 bits need two escapes, a surrogate pair. For U+1F600 rest is 0xF600:
      // its upper bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
      const char32_t rest = code_point - 0x10000;
      append_u_escape(out, 0xD800 + (rest >> 10));
      append_u_escape(out, 0xDC00 + (rest & 0x3FF));
    }
  }
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  // JSON has no number form for these three values, so they are written as bare words, which
  // json_read::parse does not accept back.
  if (std::isnan(value))
    out.append("NaN");
  else if (std::isinf(value))
    out.append(value > 0 ? "Infinity" : "-Infinity");
  else
    out.append(text::float_text(value));
}

template <typename Json>
class Writer {
 public:
  // With an indent the comma carries no blank, because a line break follows it. The blank after
  // the colon stays unless compact is set, even in indented text.
  explicit Writer(const DumpOptions& options)
      : options_(options),
        item_separator_(options.indent >= 0 || options.compact ? "," : ", "),
        key_separator_(options.compact ? ":" : ": ") {}

  // The result is moved out of the writer, so each Writer serves a single call.
  std::string write(const Json& value) {
    append(value, 0);
    return std::move(out_);
  }

 private:
  // Newline and indentation before an item at `depth`; nothing on one line.
  void break_line(int depth) {
    // An indent of 0 still breaks lines, just without leading blanks; only a negative one keeps
    // all on one line.
    if (options_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  void append(const Json& value, int depth) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
        out_.append("null");
        return;
      case nlohmann::json::value_t::boolean:
        out_.append(value.template get<bool>() ? "true" : "false");
        return;
      case nlohmann::json::value_t::number_integer:
        out_.append(std::to_string(value.template get<std::int64_t>()));
        return;
      // Kept apart from the signed case: a value above the int64_t maximum read as signed would be
      // printed as negative.
      case nlohmann::json::value_t::number_unsigned:
        out_.append(std::to_string(value.template get<std::uint64_t>()));
        return;
      case nlohmann::json::value_t::number_float:
        append_float(out_, value.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        append_string(out_, value.template get_ref<const std::string&>(), options_.ensure_ascii);
        return;
      case nlohmann::json::value_t::array:
        append_array(value, depth);
        return;
      case nlohmann::json::value_t::object:
        append_object(value, depth);
        return;
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        // Such a value throws at whatever depth it sits, and the text gathered so far is lost with
        // the writer.
        throw std::invalid_argument("value has no JSON text: " + std::string(value.type_name()));
    }
  }

  void append_array(const Json& value, int depth) {
    // Answered early, so that an empty array stays on one line in indented output too.
    if (value.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out_.append(item_separator_);
      first = false;
      // Items stand one level deeper than the brackets. With indent 2, the items of an outermost
      // array get two blanks, and the closing bracket, broken at depth itself, gets none.
      break_line(depth + 1);
      append(item, depth + 1);
    }
    break_line(depth);
    out_.push_back(']');
  }

  void append_object(const Json& value, int depth) {
    if (value.empty()) {
      out_.append("{}");
      return;
    }
    // Pointers into the value, so sorting moves neither keys nor subtrees. They hold because the
    // value is not changed during the walk.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      members.emplace_back(&it.key(), &it.value());
    // This matters for ordered_json, which iterates in insertion order; nlohmann::json already
    // keeps its keys sorted.
    if (options_.sort_keys) {
      // Byte order of UTF-8 is code-point order.
      std::stable_sort(members.begin(), members.end(), [](const auto& left, const auto& right) {
        return *left.first < *right.first;
      });
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, item] : members) {
      if (!first) out_.append(item_separator_);
      first = false;
      break_line(depth + 1);
      // Keys get the same escaping as string values, so ensure_ascii covers them too.
      append_string(out_, *key, options_.ensure_ascii);
      out_.append(key_separator_);
      append(*item, depth + 1);
    }
    break_line(depth);
    out_.push_back('}');
  }

  // A reference, not a copy: the options must outlive the writer. dump_any meets this by using the
  // writer up within one expression.
  const DumpOptions& options_;
  const char* item_separator_;
  const char* key_separator_;
  std::string out_;
};

template <typename Json>
std::string dump_any(const Json& value, const DumpOptions& options) {
  return Writer<Json>(options).write(value);
}

constexpr DumpOptions kUnescaped{};
constexpr DumpOptions kEscaped{.ensure_ascii = true};
// Sorted keys make the text independent of insertion order: members added as b, a and as a, b give
// the same string. kStable sorts as well, but keeps the blank after the colon and escapes
// non-ASCII text.
constexpr DumpOptions kCanonical{.sort_keys = true, .compact = true};
constexpr DumpOptions kStable{.ensure_ascii = true, .sort_keys = true};

}  // namespace

// The caller picks the style here; the named functions below fix it to one of the constants above.
std::string dump(const nlohmann::json& value, const DumpOptions& options) {
  return dump_any(value, options);
}
std::string dump(const nlohmann::ordered_json& value, const DumpOptions& options) {
  return dump_any(value, options);
}

std::string dump_unescaped(const nlohmann::json& value) { return dump_any(value, kUnescaped); }
std::string dump_unescaped(const nlohmann::ordered_json& value) {
  return dump_any(value, kUnescaped);
}
std::string dump_escaped(const nlohmann::json& value) { return dump_any(value, kEscaped); }
std::string dump_escaped(const nlohmann::ordered_json& value) { return dump_any(value, kEscaped); }
std::string dump_canonical(const nlohmann::json& value) { return dump_any(value, kCanonical); }
std::string dump_canonical(const nlohmann::ordered_json& value) {
  return dump_any(value, kCanonical);
}
std::string dump_stable(const nlohmann::json& value) { return dump_any(value, kStable); }
std::string dump_stable(const nlohmann::ordered_json& value) { return dump_any(value, kStable); }

}  // namespace vellumor::json_text
