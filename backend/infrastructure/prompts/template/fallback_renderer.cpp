/*
 * Fills placeholders by plain text substitution, without parsing a template language.
 * render_fallback makes two passes: the first copies the text and replaces double-brace paths, the
 * second scans the result for single-brace paths, so it also sees braces that came in with a
 * value. Both passes look a path up with resolve_path, print the value with append_value and share
 * one limit flag that stays set once tripped.
 */
#include "infrastructure/prompts/template/fallback_renderer.h"

#include <charconv>
#include <optional>
#include <vector>

#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/template/placeholder_syntax.h"
#include "infrastructure/prompts/template/template_value.h"
#include "infrastructure/prompts/template/value_forms.h"

namespace vellumor::infrastructure::prompts {

namespace {

using Json = nlohmann::ordered_json;

const std::shared_ptr<spdlog::logger>& fallback_renderer_log() {
  static const auto kLogger = logging::get_logger("prompts.template");
  return kLogger;
}

// The value a path names, or nullopt when the walk fails. A single character
// taken from a text is returned by value, so the result owns its JSON.
std::optional<Json> resolve_path(std::string_view path, const Json& variables) {
  if (!variables.is_object()) return std::nullopt;
  // A key equal to the full path wins over the walk: if the variables hold a key "a.b", the path
  // a.b returns that entry even when a is an object with its own b.
  if (auto whole = variables.find(std::string(path)); whole != variables.end()) return *whole;

  const Json* current = &variables;
  // Once this is set, current no longer matters: a further field fails, and a further index may
  // only be 0 or -1.
  std::optional<Json> held;  // a character cut out of a text
  std::size_t pos = 0;
  while (pos <= path.size()) {
    // The path syntax guarantees dots only between parts.
    std::size_t dot = path.find('.', pos);
    if (dot == std::string_view::npos) dot = path.size();
    const std::string_view part = path.substr(pos, dot - pos);
    const std::size_t bracket = part.find('[');
    // For "user.tags[0]" the second part is "tags[0]", with bracket 4 and key "tags". Without a
    // bracket, substr up to npos takes the whole part.
    const std::string key(part.substr(0, bracket));

    // A view is walked through its raw value and printed as a whole.
    if (!held && tmpl::is_prompt_value_view(*current)) current = &tmpl::prompt_view_raw(*current);
    if (held || !current->is_object()) return std::nullopt;
    auto entry = current->find(key);
    if (entry == current->end()) return std::nullopt;
    current = &*entry;
    if (bracket != std::string_view::npos && tmpl::is_prompt_value_view(*current)) {
      current = &tmpl::prompt_view_raw(*current);
    }

    std::size_t selector = bracket;
    while (selector != std::string_view::npos && selector < part.size()) {
      const std::size_t close = part.find(']', selector);
      long long index = 0;
      const auto digits = part.substr(selector + 1, close - selector - 1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // scan_path lets through only an optional minus and digits between brackets, so for its
      // paths this fails only when the number does not fit long long.
      if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      if (held) {
        // Indexing a one-character text again gives that character or fails.
        if (index != 0 && index != -1) return std::nullopt;
      } else if (current->is_array()) {
        const auto size = static_cast<long long>(current->size());
        // Negative indexes count from the end: with size 3, -1 becomes 2, while -4 becomes -1 and
        // is refused below.
        if (index < 0) index += size;
        if (index < 0 || index >= size) return std::nullopt;
        current = &(*current)[static_cast<std::size_t>(index)];
      } else if (current->is_string()) {
        // Decoding first makes the index count code points, not bytes, so a multi-byte character
        // is never split.
        const std::u32string chars = text::to_u32(current->get_ref<const std::string&>());
        const auto size = static_cast<long long>(chars.size());
        if (index < 0) index += size;
        if (index < 0 || index >= size) return std::nullopt;
        held = Json(text::to_utf8(chars[static_cast<std::size_t>(index)]));
      } else {
        return std::nullopt;
      }
      selector = part.find('[', close);
    }
    pos = dot + 1;
    if (dot == path.size()) break;
  }
  if (held) return held;
  return *current;
}

void append_value(std::string& out, const Json& value) {
  if (!value.is_null()) append_str(out, value);
}

}  // namespace

std::string render_fallback(std::string_view text, const nlohmann::ordered_json& variables,
                            std::size_t max_output_bytes) {
  if (text.empty()) return {};
  bool over_limit = false;
  // The check runs before a substitution, which is why one value may carry the output past the
  // limit. The captured flag keeps later placeholders in both passes and holds the warning to one
  // per call.
  auto within_limit = [&](const std::string& out) {
    if (!over_limit && out.size() > max_output_bytes) {
      over_limit = true;
      VLOG_WARN(fallback_renderer_log(), "简单替换渲染超出输出上限，其余占位符保留原样");
    }
    return !over_limit;
  };

  std::string first_pass;
  first_pass.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find("{{", pos);
    if (hit == std::string_view::npos) break;
    auto match = syntax::match_double_brace_path(text, hit, /*allow_filters=*/false);
    if (!match) {
      // Moving on by one brace lets an overlapping pair match: in "{{{ a }}" the pair at 0 fails
      // and the pair at 1 succeeds, giving "{" and the value.
      first_pass.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
      continue;
    }
    first_pass.append(text, pos, hit - pos);
    if (!within_limit(first_pass)) {
      // Past the limit the placeholder is copied with its own spacing, whereas an unresolved one
      // is rewritten with single blanks, "{{x}}" becoming "{{ x }}".
      first_pass.append(text, hit, match->end - hit);
    } else if (auto value = resolve_path(match->name, variables)) {
      append_value(first_pass, *value);
    } else {
      first_pass += "{{ ";
      first_pass += match->name;
      first_pass += " }}";
    }
    pos = match->end;
  }
  first_pass.append(text, pos);

  // Matched names are views into first_pass, so it must not change during this pass. Double-brace
  // placeholders kept by the first pass stay whole, because match_single_brace refuses a brace
  // next to another.
  const std::string_view stage = first_pass;
  std::string out;
  out.reserve(stage.size());
  pos = 0;
  for (;;) {
    const std::size_t hit = stage.find('{', pos);
    if (hit == std::string_view::npos) break;
    auto match = syntax::match_single_brace(stage, hit, /*allow_path=*/true);
    if (!match) {
      out.append(stage, pos, hit + 1 - pos);
      pos = hit + 1;
      continue;
    }
    out.append(stage, pos, hit - pos);
    if (!within_limit(out)) {
      out.append(stage, hit, match->end - hit);
    } else if (auto value = resolve_path(match->name, variables)) {
      append_value(out, *value);
    } else {
      out += '{';
      out += match->name;
      out += '}';
    }
    pos = match->end;
  }
  out.append(stage, pos);
  return out;
}

}  // namespace vellumor::infrastructure::prompts
