#pragma once

// A megabyte answer (a long book's record) is written into a buffer that the
// allocator maps fresh, that the system then fills page by page as it is
// first written, and that is unmapped once the answer is sent: for a long
// book that is a third of the work of every answer. The last few such
// buffers are kept for the next large answers instead, and let go once they
// have stayed unused for a while.
#include <cstddef>
#include <string>

namespace vellumor::memory {

// Buffers smaller than this are not kept: the allocator's own free lists
// serve them as well.
inline constexpr std::size_t kLargeBufferMin = 256 * 1024;

// An empty text with room for at least `size` bytes: a kept buffer when one
// is large enough, else a new one with room to grow (its pages are only
// taken as they are written).
std::string take_large_buffer(std::size_t size);

// Keeps `buffer` (its contents dropped) for a later take when it is large and
// there is room among the kept ones; frees it otherwise.
void give_back_large_buffer(std::string&& buffer);

// Frees every kept buffer when none was taken since the last call: called by
// the process's memory release round, so a past load's buffers go back to
// the system once it is over.
void release_unused_large_buffers();

// What the kept buffers hold, in bytes of capacity.
std::size_t kept_large_buffer_bytes();

}  // namespace vellumor::memory
