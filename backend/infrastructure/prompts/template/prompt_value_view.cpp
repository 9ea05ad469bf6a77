/*
 * Packs a raw value and its rendered form into one ordinary JSON object and reads them back.
 * make_prompt_value_view writes tag, raw and rendered in that order and the accessors read by
 * position, so they must change together. The accessors check no tag themselves;
 * is_prompt_value_view has to be asked first.
 */
#include <cstdint>
#include <exception>

#include "common/json/json_text.h"
#include "infrastructure/prompts/template/template_value.h"
#include "infrastructure/prompts/template/value_forms.h"

namespace vellumor::infrastructure::prompts::tmpl {

namespace {

// The tag is the first member, so recognising a view costs one comparison
// for every other value.
constexpr const char* kTagMember = "\x01prompt_value_view";
constexpr std::uint8_t kTagSubtype = 0x56;

const Json::object_t& members(const Json& encoded) {
  return encoded.get_ref<const Json::object_t&>();
}

}  // namespace

Json make_prompt_value_view(PromptValueView view) {
  Json encoded = Json::object();
  encoded[kTagMember] = Json::binary({}, kTagSubtype);
  encoded["raw"] = std::move(view.raw);
  encoded["rendered"] = std::move(view.rendered);
  return encoded;
}

bool is_prompt_value_view(const Json& value) {
  // The size test also guarantees that a first member exists before it is read.
  if (!value.is_object() || value.size() != 3) return false;
  const auto& first = *members(value).begin();
  // Parsing JSON text never yields a binary value, so an object read from text does not pass as a
  // view even with the same key.
  return first.second.is_binary() && first.first == kTagMember &&
         first.second.get_binary().has_subtype() &&
         first.second.get_binary().subtype() == kTagSubtype;
}

// Access by position relies on the ordered object type, which keeps its members in insertion
// order.
const Json& prompt_view_raw(const Json& encoded) { return (members(encoded).begin() + 1)->second; }

const Json& prompt_view_rendered(const Json& encoded) {
  return (members(encoded).begin() + 2)->second;
}

void append_prompt_view_text(std::string& out, const Json& encoded) {
  const Json& raw = prompt_view_raw(encoded);
  const Json& rendered = prompt_view_rendered(encoded);
  if (rendered.is_null()) return;
  // A container that rendering left unchanged prints as indented JSON; otherwise the rendered form
  // is used.
  if ((raw.is_object() || raw.is_array()) && rendered == raw) {
    try {
      // dump finishes before anything is appended, so when it throws, out is still unchanged for
      // the plain form.
      out += json_text::dump(raw, {.indent = 2});
      return;
    } catch (const std::exception&) {
      // A value JSON cannot hold prints in its plain form instead.
    }
  }
  append_str(out, rendered);
}

Json unwrap_prompt_value_views(const Json& value) {
  // The raw value may hold further views, so it is unwrapped in turn.
  if (is_prompt_value_view(value)) return unwrap_prompt_value_views(prompt_view_raw(value));
  if (value.is_array()) {
    Json list = Json::array();
    for (const auto& element : value) list.push_back(unwrap_prompt_value_views(element));
    return list;
  }
  if (value.is_object()) {
    Json mapping = Json::object();
    for (const auto& [key, element] : value.items())
      mapping[key] = unwrap_prompt_value_views(element);
    return mapping;
  }
  return value;
}

}  // namespace vellumor::infrastructure::prompts::tmpl
