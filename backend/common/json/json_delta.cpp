/*
 * Computes and applies the difference between two JSON values. Diffing goes down through objects
 * member by member, treats arrays as sliding windows, and falls back to storing the whole value
 * when kinds differ or nothing can be kept. Before a delta is handed out it is applied to the base
 * and compared with the target, so apply_to is both the reader and the check on the writer.
 * Changing an edit's form therefore means changing both sides together.
 */
#include "common/json/json_delta.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::json_delta {

namespace {

template <typename Json>
Json whole(const Json& value) {
  return Json{{"=", value}};
}

template <typename Json>
Json diff_of(const Json& base, const Json& target);

// Members equal on both sides are left out. From {"a":1,"b":2} to {"b":3,"c":4} the delta is
// {"{":{"b":{"=":3},"c":{"=":4}},"-":["a"]}. Member names sit one level below the edit marks, so a
// member that is itself named "=" or "-" cannot be taken for one.
template <typename Json>
Json object_diff(const Json& base, const Json& target) {
  Json changed = Json::object();
  Json removed = Json::array();
  for (const auto& [key, value] : base.items()) {
    if (!target.contains(key)) removed.push_back(key);
  }
  for (const auto& [key, value] : target.items()) {
    const auto found = base.find(key);
    if (found == base.end()) {
      changed[key] = whole(value);
    } else if (*found != value) {
      changed[key] = diff_of(*found, value);
    }
  }
  Json delta{{"{", std::move(changed)}};
  if (!removed.empty()) delta["-"] = std::move(removed);
  return delta;
}

// The fewest leading items of `base` to drop so that the rest begins
// `target`; base.size() when no tail of it does.
template <typename Json>
std::size_t dropped_before_kept_tail(const Json& base, const Json& target) {
  for (std::size_t dropped = 0; dropped < base.size(); ++dropped) {
    const std::size_t kept = base.size() - dropped;
    // A tail longer than the target cannot begin it, and comparing would index past the target's
    // end.
    if (kept > target.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < kept && matches; ++i) matches = base[dropped + i] == target[i];
    if (matches) return dropped;
  }
  return base.size();
}

// Items are compared whole and not diffed inside. From [1,2,3] to [2,3,4] one item is dropped and
// two are kept, giving {"[":[1,[4]]}; from [1,2,3] to [1,9,3] no tail fits, so the target is
// stored whole. An empty base drops 0 and appends everything.
template <typename Json>
Json array_diff(const Json& base, const Json& target) {
  const std::size_t dropped = dropped_before_kept_tail(base, target);
  if (dropped == base.size() && !base.empty()) return whole(target);
  const std::size_t kept = base.size() - dropped;
  Json appended = Json::array();
  for (std::size_t i = kept; i < target.size(); ++i) appended.push_back(target[i]);
  return Json{{"[", Json::array({dropped, std::move(appended)})}};
}

template <typename Json>
Json diff_of(const Json& base, const Json& target) {
  if (base.is_object() && target.is_object()) return object_diff(base, target);
  if (base.is_array() && target.is_array()) return array_diff(base, target);
  return whole(target);
}

[[noreturn]] void malformed(const std::string& why) {
  throw std::invalid_argument("JSON delta: " + why);
}

// Builds a new value and leaves `base` untouched, so a delta found malformed halfway through has
// changed nothing. "=" is looked for first and ignores the base.
template <typename Json>
Json apply_to(const Json& base, const Json& delta) {
  if (!delta.is_object() || delta.empty()) malformed("not an object of one edit");
  if (const auto value = delta.find("="); value != delta.end()) return *value;
  if (const auto edits = delta.find("{"); edits != delta.end()) {
    if (!base.is_object() || !edits->is_object())
      malformed("an object edit on a value that is not an object");
    Json result = base;
    if (const auto removed = delta.find("-"); removed != delta.end()) {
      if (!removed->is_array()) malformed("removed members not a list");
      for (const auto& key : *removed) {
        if (!key.is_string()) malformed("a removed member not named by a string");
        // Removing a name the base does not hold is no error.
        result.erase(key.template get<std::string>());
      }
    }
    for (const auto& [key, edit] : edits->items()) {
      const auto found = result.find(key);
      if (found != result.end()) {
        *found = apply_to(*found, edit);
      } else {
        // A new member is built from null, so only a "=" edit fits it; an object or array edit
        // here is rejected as not fitting its base.
        result[key] = apply_to(Json(), edit);
      }
    }
    return result;
  }
  if (const auto edit = delta.find("["); edit != delta.end()) {
    // The count must be an unsigned number, which is how array_diff stores it and how the library
    // parses a non-negative integer.
    if (!base.is_array() || !edit->is_array() || edit->size() != 2 ||
        !(*edit)[0].is_number_unsigned() || !(*edit)[1].is_array()) {
      malformed("an array edit that does not fit its base");
    }
    const auto dropped = (*edit)[0].template get<std::size_t>();
    if (dropped > base.size()) malformed("more items dropped than the array holds");
    Json result = Json::array();
    for (std::size_t i = dropped; i < base.size(); ++i) result.push_back(base[i]);
    for (const auto& item : (*edit)[1]) result.push_back(item);
    return result;
  }
  malformed("an unknown edit");
}

template <typename Json>
Json checked_diff(const Json& base, const Json& target) {
  // The check covers the document as a whole, so one reordered object deep inside makes the entire
  // target be stored. With ordered JSON, {"a":1,"b":2} to {"b":2,"a":1} yields no member edits,
  // and applying that gives back the old order.
  Json delta = diff_of(base, target);
  // Members reordered, or an array's items moved: the edits above keep the
  // base's order, so such a target is stored whole rather than changed.
  if (apply_to(base, delta) != target) return whole(target);
  return delta;
}

}  // namespace

nlohmann::json diff(const nlohmann::json& base, const nlohmann::json& target) {
  return checked_diff(base, target);
}
nlohmann::ordered_json diff(const nlohmann::ordered_json& base,
                            const nlohmann::ordered_json& target) {
  return checked_diff(base, target);
}

nlohmann::json apply(const nlohmann::json& base, const nlohmann::json& delta) {
  return apply_to(base, delta);
}
nlohmann::ordered_json apply(const nlohmann::ordered_json& base,
                             const nlohmann::ordered_json& delta) {
  return apply_to(base, delta);
}

}  // namespace vellumor::json_delta
