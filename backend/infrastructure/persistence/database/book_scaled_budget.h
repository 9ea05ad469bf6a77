#pragma once

#include <string_view>

#include "infrastructure/persistence/database/sqlite_connection.h"

// Budgets of the records kept beside the books (model-call traces, AI
// session texts) that grow with the books they serve: a fixed size was
// larger than a short book many times over, and a long book's recent calls
// did not fit in it.
namespace vellumor::persistence {

// What a scaled budget is made of when its variable is not set.
struct ScaledBudget {
  std::string_view variable;    // the setting that, when set, is the budget as given
  long long floor = 0;          // the least it keeps, for a book just begun
  long long per_text_byte = 1;  // bytes kept per byte of the file's chapter text
  long long cap = 0;            // the most it keeps
};

// The bytes of chapter text the file holds, all books together, counted
// from the chapters' stored character counts (three bytes a character, as
// Chinese takes in UTF-8) at most once a minute per file, so that a budget
// read after each model call does not read every chapter row each time.
long long chapter_text_bytes(SqliteConnection& connection);

// The variable's value when it is set; otherwise the larger of the floor and
// `per_text_byte` times the chapters' text, within the cap.
long long scaled_budget(SqliteConnection& connection, const ScaledBudget& budget);

}  // namespace vellumor::persistence
