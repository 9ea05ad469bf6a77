#pragma once

#include <string>
#include <string_view>
#include <vector>

// Route patterns: "/novels/{novel_id}/chapters/{chapter_number:int}".
// A pattern is a list of segments between "/"; a segment is either literal
// text or one whole parameter in braces:
//   {name}       any non-empty segment, a text value
//   {name:int}   any non-empty segment, validated as an integer (a segment
//                that is not one is answered 422, not 404)
//   {name:path}  the rest of the path, slashes included, possibly empty;
//                only as the last segment
// A trailing "/" is part of the pattern: "/novels/" and "/novels" differ.
namespace vellumor::http {

enum class ParamType { kText, kInt, kPath };

struct PatternSegment {
  bool is_param = false;
  std::string text;  // literal text, or the parameter's name
  ParamType type = ParamType::kText;
};

struct RoutePattern {
  std::string text;
  std::vector<PatternSegment> segments;

  // Throws std::invalid_argument for a pattern that does not start with "/",
  // has a brace inside a segment, an unknown type, a repeated name, or a
  // path parameter before the last segment.
  static RoutePattern parse(std::string_view text);

  bool ends_with_path_param() const {
    return !segments.empty() && segments.back().is_param &&
           segments.back().type == ParamType::kPath;
  }
};

// The segments of a request path after its leading "/": "/a/b/" gives
// {"a", "b", ""}, "/" gives {""}. REQUIRES: `path` starts with "/".
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace vellumor::http
