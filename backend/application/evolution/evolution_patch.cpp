/*
 * Applies a list of JSON-pointer patches to a copy of a state document, in order, so a later patch
 * sees what earlier ones did. Each patch has its op and path checked, then the path is walked to
 * the container that holds its last piece, where the change is made. An exception at the first bad
 * patch discards the half-changed copy, so the caller gets the whole list applied or nothing.
 */
#include "application/evolution/evolution_patch.h"

#include <string>
#include <vector>

#include "application/ports/narrative_state_services.h"

namespace vellumor::application::evolution {
namespace {

using Json = nlohmann::ordered_json;
using ports::PatchConflictError;

std::string patch_text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A missing op or path arrives here as null, so the error reads, for example, "unsupported patch
  // op: None".
  if (value.is_null()) return "None";
  return value.dump();
}

// RFC 6901 unescaping: "~1" first, then "~0".
std::string unescape_pointer_piece(std::string piece) {
  for (std::size_t at = piece.find("~1"); at != std::string::npos; at = piece.find("~1", at + 1)) {
    piece.replace(at, 2, "/");
  }
  // Searching on from at + 1 keeps a produced "~" from being read again: "~01" becomes "~1" here
  // and stays that, not "/".
  for (std::size_t at = piece.find("~0"); at != std::string::npos; at = piece.find("~0", at + 1)) {
    piece.replace(at, 2, "~");
  }
  return piece;
}

std::vector<std::string> pointer_pieces(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    // Empty pieces are dropped: "/a//b" gives a and b, while "/" gives none and is refused as the
    // document root.
    if (end > start) pieces.push_back(unescape_pointer_piece(path.substr(start, end - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// A decimal index, or nullopt for anything else ("-", "+1", "1a", "").
std::optional<std::size_t> decimal_index(const std::string& key) {
  // Eighteen digits fit a 64-bit size_t, so the loop below cannot overflow; a longer key counts as
  // no index.
  if (key.empty() || key.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// `limit` itself is allowed: an insert passes the size, because adding at the end is valid, while
// access passes the size minus one.
std::size_t list_index(const std::string& key, std::size_t limit) {
  const auto index = decimal_index(key);
  if (!index) throw PatchConflictError("invalid list index: " + key);
  if (*index > limit) throw PatchConflictError("list index out of range: " + key);
  return *index;
}

void apply_one(Json& document, const Json& patch) {
  const Json op_value = patch.is_object() && patch.contains("op") ? patch["op"] : Json();
  const std::string op = patch_text_of(op_value);
  if (op != "add" && op != "remove" && op != "replace")
    throw PatchConflictError("unsupported patch op: " + op);
  const Json path_value = patch.is_object() && patch.contains("path") ? patch["path"] : Json();
  if (!path_value.is_string() || path_value.get<std::string>().rfind('/', 0) != 0) {
    throw PatchConflictError("invalid patch path: " + patch_text_of(path_value));
  }
  const std::string path = path_value.get<std::string>();
  const std::vector<std::string> pieces = pointer_pieces(path);
  if (pieces.empty()) throw PatchConflictError("cannot patch document root");
  // The op check has already refused anything that is not an object; a missing value is written as
  // null.
  const Json value = patch.contains("value") ? patch["value"] : Json();

  Json* parent = &document;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (parent->is_object()) {
      if (!parent->contains(piece)) throw PatchConflictError("patch path missing: " + path);
      parent = &(*parent)[piece];
    } else if (parent->is_array()) {
      // Must come before the lookup, since size() - 1 of an empty array would wrap to a huge
      // limit.
      if (parent->empty()) throw PatchConflictError("list index out of range: " + piece);
      parent = &(*parent)[list_index(piece, parent->size() - 1)];
    } else {
      throw PatchConflictError("patch path missing: " + path);
    }
  }
  const std::string& key = pieces.back();
  if (parent->is_array()) {
    // For the other ops "-" falls through to the decimal check below and is refused.
    if (key == "-" && op == "add") {
      parent->push_back(value);
      return;
    }
    if (op == "add") {
      const std::size_t index = list_index(key, parent->size());
      parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(index), value);
      return;
    }
    if (!decimal_index(key)) throw PatchConflictError("invalid list index: " + key);
    if (parent->empty()) throw PatchConflictError("list index out of range: " + key);
    const std::size_t index = list_index(key, parent->size() - 1);
    if (op == "remove") {
      parent->erase(index);
    } else {
      (*parent)[index] = value;
    }
    return;
  }
  if (parent->is_object()) {
    // An add may overwrite an existing key; remove and replace need it to be there.
    if (op != "add" && !parent->contains(key))
      throw PatchConflictError("patch path missing: " + path);
    if (op == "remove") {
      parent->erase(key);
    } else {
      (*parent)[key] = value;
    }
    return;
  }
  throw PatchConflictError("patch parent is not mutable: " + path);
}

}  // namespace

Json apply_patch(const Json& document, const Json& patches) {
  Json copy = document;
  if (!patches.is_array()) return copy;
  for (const auto& patch : patches) apply_one(copy, patch);
  return copy;
}

}  // namespace vellumor::application::evolution
