/*
 * Replaces long strings and whole JSON values with single-key quote objects that hold a SHA-256
 * digest, and later swaps the quotes back for the stored bodies. When writing, share_long_texts
 * runs first, share_whole_value may then quote the result, and append_text_statements turns the
 * collected pairs into inserts. Reading goes the other way: whole values come back first, because
 * their bodies contain text quotes of their own, and the texts follow. Data that happens to look
 * like a quote travels inside a literal wrapper, which the text pass removes.
 */
#include "infrastructure/persistence/repositories/invocation_texts.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

constexpr const char* kTextRef = "$invocation_text";
// A whole value stored as its JSON, read back before the texts it quotes.
constexpr const char* kValueRef = "$invocation_value";
// An object that had the quote's shape before it was stored.
constexpr const char* kLiteral = "$invocation_text_literal";

// The size check matters: an object with a second key beside the quote key is ordinary data.
bool has_single_key(const json& value, const char* key) {
  return value.is_object() && value.size() == 1 && value.begin().key() == key;
}

bool is_text_ref(const json& value) {
  return has_single_key(value, kTextRef) && value.begin()->is_string();
}
bool is_value_ref(const json& value) {
  return has_single_key(value, kValueRef) && value.begin()->is_string();
}

// Looks at the key alone, whatever the type of the member, so it is broader than is_text_ref and
// is_value_ref.
bool is_quote_shaped(const json& value) {
  return has_single_key(value, kTextRef) || has_single_key(value, kValueRef) ||
         has_single_key(value, kLiteral);
}

// The whole values quoted inside `value`: a wrapped object's members only.
void collect_value_refs(const json& value, std::set<std::string>& hashes) {
  if (is_value_ref(value)) {
    hashes.insert(value.begin()->get<std::string>());
  } else if (has_single_key(value, kLiteral) && value.begin()->is_object()) {
    for (const auto& item : *value.begin()) collect_value_refs(item, hashes);
  } else if (value.is_structured() && !is_text_ref(value)) {
    for (const auto& item : value) collect_value_refs(item, hashes);
  }
}

// Each whole value back in place of its quote, as stored (its own texts still
// quoted); a quote whose value is gone or unreadable reads as null.
void put_back_values(json& value, const std::map<std::string, std::string>& bodies) {
  // A restored body is not searched for further value quotes; its text quotes are left for
  // put_back.
  if (is_value_ref(value)) {
    const auto found = bodies.find(value.begin()->get<std::string>());
    // With exceptions off, a malformed body parses to a discarded value, which the next line turns
    // into null.
    value = found == bodies.end() ? json() : json::parse(found->second, nullptr, false);
    if (value.is_discarded()) value = json();
  } else if (has_single_key(value, kLiteral) && value.begin()->is_object()) {
    // The literal wrapper stays in place here, since put_back still needs it to tell wrapped data
    // from real quotes.
    for (auto& item : *value.begin()) put_back_values(item, bodies);
  } else if (value.is_structured() && !is_text_ref(value)) {
    for (auto& item : value) put_back_values(item, bodies);
  }
}

std::map<std::string, std::string> stored_bodies(DatabaseConnection& db,
                                                 const std::set<std::string>& hashes) {
  std::map<std::string, std::string> bodies;
  // Values without quotes cost no query.
  if (hashes.empty()) return bodies;
  std::string marks;
  json params = json::array();
  for (const auto& hash : hashes) {
    // Builds one placeholder per hash, so two hashes give "?, ?" and the digests themselves are
    // bound as parameters.
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(hash);
  }
  for (const auto& row : db.fetch_all(
           "SELECT hash, body FROM ai_invocation_texts WHERE hash IN (" + marks + ")", params)) {
    if (row["hash"].is_string() && row["body"].is_string())
      bodies.emplace(row["hash"], row["body"]);
  }
  return bodies;
}

void collect_refs(const json& value, std::set<std::string>& hashes) {
  if (is_text_ref(value)) {
    hashes.insert(value.begin()->get<std::string>());
  } else if (has_single_key(value, kLiteral) && value.begin()->is_object()) {
    for (const auto& item : *value.begin()) collect_refs(item, hashes);
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_refs(item, hashes);
  }
}

void put_back(json& value, const std::map<std::string, std::string>& bodies) {
  if (is_text_ref(value)) {
    const auto found = bodies.find(value.begin()->get<std::string>());
    value = found == bodies.end() ? json() : json(found->second);
  } else if (has_single_key(value, kLiteral) && value.begin()->is_object()) {
    // The wrapped object is itself of the quote's shape: only its members
    // are quotes.
    json inner = std::move(*value.begin());
    // Calling put_back on inner itself would go wrong: a wrapped {"$invocation_text": "abc"} would
    // be looked up as digest "abc" and read as null, instead of coming back unchanged.
    for (auto& item : inner) put_back(item, bodies);
    value = std::move(inner);
  } else if (value.is_structured()) {
    for (auto& item : value) put_back(item, bodies);
  }
}

}  // namespace

void share_long_texts(json& value, InvocationTexts& texts) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The limit counts bytes: a string of 255 stays inline, one of 256 is quoted.
    if (text.size() < kSharedTextMin) return;
    std::string hash = ids::sha256_hex(text);
    bool known = false;
    for (const auto& [seen, body] : texts) known = known || seen == hash;
    // The text is copied into the list before value is overwritten, because text refers to the
    // string inside value.
    if (!known) texts.emplace_back(hash, text);
    value = json{{kTextRef, std::move(hash)}};
  } else if (value.is_structured()) {
    const bool quote_shaped = is_quote_shaped(value);
    for (auto& item : value) share_long_texts(item, texts);
    // Wrapping comes after the members are handled; recursing into an object already wrapped would
    // meet the same shape again and wrap it without end.
    if (quote_shaped) value = json{{kLiteral, std::move(value)}};
  }
}

// Must run after share_long_texts: in the other order its quote would be taken for data of that
// shape and wrapped as a literal. Scalars and empty containers stay inline.
void share_whole_value(json& value, InvocationTexts& texts) {
  if (!value.is_structured() || value.empty()) return;
  // This json type keeps object keys sorted, so equal values give the same text and digest
  // whatever order their keys were set in.
  std::string body = value.dump();
  std::string hash = ids::sha256_hex(body);
  bool known = false;
  for (const auto& [seen, stored] : texts) known = known || seen == hash;
  if (!known) texts.emplace_back(hash, std::move(body));
  value = json{{kValueRef, std::move(hash)}};
}

void restore_shared_texts(DatabaseConnection& db, std::vector<json*> values) {
  std::set<std::string> value_hashes;
  for (const json* value : values) collect_value_refs(*value, value_hashes);
  if (!value_hashes.empty()) {
    const auto bodies = stored_bodies(db, value_hashes);
    for (json* value : values) put_back_values(*value, bodies);
  }
  std::set<std::string> hashes;
  // Collected only now, so that quotes inside the whole values just put back are found as well.
  for (const json* value : values) collect_refs(*value, hashes);
  const auto bodies = stored_bodies(db, hashes);
  for (json* value : values) put_back(*value, bodies);
}

void append_text_statements(const std::string& session_id, const InvocationTexts& texts,
                            std::vector<SqlOperation>& statements) {
  // The digest identifies the body, so an insert ignored because that digest is already stored
  // loses nothing. The use row is added separately, as another session may have stored the text
  // first.
  for (const auto& [hash, text] : texts) {
    statements.push_back(
        {"INSERT OR IGNORE INTO ai_invocation_texts (hash, size, body) VALUES (?, ?, ?)",
         json::array({hash, static_cast<long long>(text.size()), text})});
    statements.push_back(
        {"INSERT OR IGNORE INTO ai_invocation_text_uses (session_id, hash) VALUES (?, ?)",
         json::array({session_id, hash})});
  }
}

}  // namespace vellumor::persistence
