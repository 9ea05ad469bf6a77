#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumor::http {
class Request;
}

// Routes that name an object by its id alone (an act, a chapter node, a
// beat sheet) take the book the page works in as the query parameter
// `novel_id`. When the request names a book, an object of another book is
// answered as missing: a page of one book never reads or changes another's.
namespace vellumor::interfaces {

// Throws domain::EntityNotFoundError (`entity_type`, `entity_id`) worded
// `missing`, answered 404, when the request names a book and `owner` (the
// book holding the object; nullopt when none does) is not that book.
void refuse_other_book(const http::Request& request, const std::optional<std::string>& owner,
                       const std::string& entity_type, const std::string& entity_id,
                       std::string_view missing);

// The book named by the request's `novel_id` query, when it names one.
std::optional<std::string> named_book(const http::Request& request);

// The book holding the chapter `chapter_id`: a chapter of the manuscript or
// a chapter node of the structure tree (both ids are unique across books);
// nullopt when neither is stored.
std::optional<std::string> book_of_chapter(const std::string& chapter_id);

}  // namespace vellumor::interfaces
