/*
 * Keeps a request that names a book away from objects of other books, and looks up which book
 * holds a chapter.
 */
#include "interfaces/api/novels/named_book.h"

#include <nlohmann/json.hpp>

#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "interfaces/http/request.h"

namespace vellumor::interfaces {

std::optional<std::string> named_book(const http::Request& request) {
  auto named = request.query_text("novel_id");
  // An empty `novel_id` counts as no book named, so it turns the ownership check off.
  if (named && named->empty()) return std::nullopt;
  return named;
}

void refuse_other_book(const http::Request& request, const std::optional<std::string>& owner,
                       const std::string& entity_type, const std::string& entity_id,
                       std::string_view missing) {
  const auto named = named_book(request);
  // An object without an owner is refused too: nullopt differs from a named "b1". Without a named
  // book, every owner passes.
  if (named && owner != named)
    throw domain::EntityNotFoundError(entity_type, entity_id, std::string(missing));
}

std::optional<std::string> book_of_chapter(const std::string& chapter_id) {
  return persistence::book_of_chapter(persistence::get_database(), chapter_id);
}

}  // namespace vellumor::interfaces
