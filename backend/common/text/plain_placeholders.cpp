/*
 * Fills a template in one left-to-right pass, where the scan position jumps past a replaced
 * placeholder as a whole but only past the opening braces of one that is left alone.
 */
#include "common/text/plain_placeholders.h"

namespace vellumor::text {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_placeholder_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string fill_plain_placeholders(std::string_view template_text,
                                    const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(template_text.size());
  std::size_t pos = 0;
  while (pos < template_text.size()) {
    const std::size_t open = template_text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = template_text.find("}}", open + 2);
    // An opening pair with no closing pair ends the scan; the append after the loop copies it with
    // the rest.
    if (close == std::string_view::npos) break;
    std::size_t first = open + 2;
    std::size_t last = close;
    while (first < last && is_blank(template_text[first])) ++first;
    while (last > first && is_blank(template_text[last - 1])) --last;
    const std::string_view name = template_text.substr(first, last - first);
    out.append(template_text.substr(pos, open - pos));
    // The name is checked before the lookup, so a key such as "a-b" is never filled in.
    const auto found = is_placeholder_name(name) ? values.find(std::string(name)) : values.end();
    if (found != values.end()) {
      out.append(found->second);
      pos = close + 2;
    } else {
      // Keep "{{" and rescan after it: the text inside may hold a real placeholder.
      out.append("{{");
      // In "{{ x {{name}}" the first try reads "x {{name", which is no valid name; the scan
      // resumes at byte 2 and finds the inner pair at byte 5.
      pos = open + 2;
    }
  }
  out.append(template_text.substr(pos));
  return out;
}

}  // namespace vellumor::text
