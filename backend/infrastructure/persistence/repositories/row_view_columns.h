#pragma once

#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

// Column tests and reads of a stepped row (RowView) shared by the mappers
// that read columns in place: they take the fast path only for rows whose
// columns hold the expected kinds.
namespace vellumor::persistence {

inline bool is_text_or_null(const RowView& row, int column) {
  const RowView::Kind kind = row.kind(column);
  return kind == RowView::Kind::kText || kind == RowView::Kind::kNull;
}

inline bool is_integer_or_null(const RowView& row, int column) {
  const RowView::Kind kind = row.kind(column);
  return kind == RowView::Kind::kInteger || kind == RowView::Kind::kNull;
}

// What a row keeps as text, or empty: a number or a blob is no text.
inline std::string text_of(const RowView& row, int column) {
  return row.kind(column) == RowView::Kind::kText ? std::string(row.text(column)) : std::string();
}

}  // namespace vellumor::persistence
