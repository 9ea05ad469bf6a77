#pragma once

// For tests of what the program answers on a full disk, without filling one:
// when the environment variable VELLUMOR_TEST_FULL_DISK_MARKER names a file,
// SQLite writes through a thin layer over the system's file access that
// fails every write as a full disk does (SQLITE_FULL) for as long as that
// file exists, and counts each refusal as one byte appended to the file of
// the marker's name followed by ".refused". Without the variable nothing
// changes. Called once, before the
// first connection opens.
namespace vellumor::persistence {

void install_full_disk_stand_in_if_asked();

}  // namespace vellumor::persistence
