#pragma once

#include <string_view>

namespace vellumor::runtime {

// Removes everything the autopilot keeps of a book outside its rows: the
// shared record with its side keys and list entry, the macro-plan progress,
// the book's messages in the stream queue and its watchers' buffer; and tells
// the worker, which stops the book and drops its own memory of it. Called
// when a book is deleted, and before a book is created under an id that may
// have been used before, so that no book inherits another's autopilot.
// Failures are logged; never throws.
void forget_autopilot_book(std::string_view novel_id);

}  // namespace vellumor::runtime
