/*
 * Splits paths at "/" and parses route patterns into literal and parameter segments. parse()
 * checks each piece from split_path() as it comes and throws at the first broken rule, so a
 * pattern it returns has passed them all. split_path() returns views into its argument, which must
 * outlive them, while a RoutePattern holds its own strings.
 */
#include "interfaces/http/route_pattern.h"

#include <algorithm>
#include <stdexcept>

namespace vellumor::http {

namespace {

[[noreturn]] void refuse(std::string_view pattern, const char* why) {
  throw std::invalid_argument("bad route pattern \"" + std::string(pattern) + "\": " + why);
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  // With its leading "/", a path has as many segments as slashes: "/a//b" gives "a", "" and "b".
  segments.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

RoutePattern RoutePattern::parse(std::string_view text) {
  if (text.empty() || text.front() != '/') refuse(text, "must start with /");
  RoutePattern pattern;
  pattern.text = std::string(text);
  for (std::string_view raw : split_path(text)) {
    // Looks at the segment stored just before this one. "/{rest:path}/" is refused too, since its
    // trailing slash adds an empty segment.
    if (pattern.ends_with_path_param()) refuse(text, "a path parameter must be last");
    PatternSegment segment;
    const bool opens = !raw.empty() && raw.front() == '{';
    const bool closes = !raw.empty() && raw.back() == '}';
    if (opens && closes) {
      // A lone "{" or "}" cannot pass both tests above, so `raw` has at least two characters and
      // the subtraction cannot wrap.
      std::string_view inside = raw.substr(1, raw.size() - 2);
      if (inside.find_first_of("{}/") != std::string_view::npos) refuse(text, "nested braces");
      std::string_view type;
      if (const auto colon = inside.find(':'); colon != std::string_view::npos) {
        // The type must be cut out before `inside` shrinks to the name: "id:int" gives "int", then
        // "id".
        type = inside.substr(colon + 1);
        inside = inside.substr(0, colon);
      }
      if (inside.empty()) refuse(text, "parameter without a name");
      segment.is_param = true;
      segment.text = std::string(inside);
      if (type.empty() || type == "str") {
        segment.type = ParamType::kText;
      } else if (type == "int") {
        segment.type = ParamType::kInt;
      } else if (type == "path") {
        segment.type = ParamType::kPath;
      } else {
        refuse(text, "unknown parameter type");
      }
      for (const PatternSegment& earlier : pattern.segments) {
        if (earlier.is_param && earlier.text == segment.text)
          refuse(text, "repeated parameter name");
      }
    } else {
      if (raw.find_first_of("{}") != std::string_view::npos) {
        refuse(text, "a parameter must fill its whole segment");
      }
      segment.text = std::string(raw);
    }
    pattern.segments.push_back(std::move(segment));
  }
  return pattern;
}

}  // namespace vellumor::http
