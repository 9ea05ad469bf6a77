#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Rewrites a stored template text into template syntax: both placeholder
// forms, `{{ expression }}` and the older `{name}`, become expressions, and
// doubled braces around anything else (JSON examples in prompts) become
// literal braces.
//
//   {{"title": "{title}"}} 请用{{ style }}风格
//   -> {"title": "{{ title }}"} 请用{{ style }}风格
namespace vellumor::infrastructure::prompts {

// The prepared form of `text`. Throws TemplateError only when a text that
// itself contains the internal placeholder marks would grow past
// `max_output_bytes` while they are restored.
std::string prepare_template(std::string_view text, std::size_t max_output_bytes);

// Rewrites every single-brace placeholder `{name}` into `{{ name }}`.
std::string _legacy_to_jinja2(std::string_view text);

// Wraps every doubled-brace block whose first non-blank character is not an
// ASCII letter or "_" in `{% raw %}` ... `{% endraw %}`, except blocks that
// already follow more `{% raw %}` than `{% endraw %}` marks.
std::string _escape_json_blocks(std::string_view text);

}  // namespace vellumor::infrastructure::prompts
