#pragma once

#include <string>
#include <string_view>

namespace vellumor::persistence {

class SqliteConnection;

// The identity index of the memory atoms keys a digest of the text span
// rather than the span itself: the span is up to 240 characters, and the
// index held a second copy of every one.
std::string memory_atom_span_digest(std::string_view text_span);

// Gives every atom of an older file its span digest and moves the identity
// index onto it, in one transaction; a file already keyed so is left as it
// is. Throws SqliteError when the file cannot be changed: the atom store
// cannot write without the index.
void key_memory_atoms_by_span_digest(SqliteConnection& connection);

}  // namespace vellumor::persistence
