#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/persistence/database/write_dispatch.h"

// The long texts of the invocation rows, each stored once by its digest.
// A session's plan holds the same chapter or bible text under its alias, its
// raw alias, its resolution and snapshot items and their groups, and the
// session and each of its attempts hold the same prompt: stored inline that
// was some 75 KB a row. A row now quotes each text of kSharedTextMin bytes
// or more as {"$invocation_text": digest}; `ai_invocation_text_uses` notes
// which session's rows quote it, so that a text is dropped with the last
// session that quotes it.
namespace vellumor::persistence {

class DatabaseConnection;

// (digest, text) pairs, each digest once.
using InvocationTexts = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kSharedTextMin = 256;

// Replaces every string of at least kSharedTextMin bytes inside `value` by
// its quote and adds it to `texts`. An object of the quote's own shape that
// was there already is wrapped, so that it reads back as it was.
void share_long_texts(nlohmann::json& value, InvocationTexts& texts);

// Replaces the structured `value` (its long texts quoted already) by a quote
// of its whole JSON, added to `texts`: a value many sessions hold alike, such
// as the book's variables every call of a run snapshots, is stored once.
void share_whole_value(nlohmann::json& value, InvocationTexts& texts);

// Puts the stored values and texts back in place of the quotes in each value
// (a read for the whole values, then one for the texts); a quote whose text
// is gone reads as null.
void restore_shared_texts(DatabaseConnection& db, std::vector<nlohmann::json*> values);

// The statements that store `texts` (each once) and note that the session
// quotes them; they go before the row that quotes them, in its transaction.
void append_text_statements(const std::string& session_id, const InvocationTexts& texts,
                            std::vector<SqlOperation>& statements);

}  // namespace vellumor::persistence
