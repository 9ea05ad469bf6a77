#pragma once

#include <filesystem>
#include <string>

// Where the backend finds its data files and keeps its data.
namespace vellumor::paths {

// The backend root: `VELLUMOR_ROOT` when set, else the folder of the running
// executable (the build stages the data files there, as a package does).
std::filesystem::path backend_root();

// The per-user data folder, resolved and created on first use and fixed for
// the life of the process (DATA_DIR). Throws std::filesystem::filesystem_error
// when it cannot be created.
const std::filesystem::path& data_dir();

// "vellumor.db" in the data folder, or a lone legacy "draftwell.db" there.
// Evaluated on every call.
std::string get_db_path();

// For tests only: forget the resolved data folder, so the next `data_dir()`
// reads the environment again.
void reset_data_dir_for_test();

}  // namespace vellumor::paths
