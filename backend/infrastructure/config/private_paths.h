#pragma once

#include <filesystem>

// The author's manuscripts are nobody else's business on a shared machine:
// folders and files that hold them are made for the owner alone.
namespace vellumor::paths {

// Creates `folder` and any missing parents with mode 0700. Folders that
// already exist keep their mode. Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& folder);

// Makes sure the database file at `file` is for its owner alone: creates it
// empty with mode 0600 when missing (SQLite gives its journal, WAL and shared
// memory files the database's mode), and takes group and other access off an
// existing one and its side files when this user owns them. Never throws;
// a file it cannot create is left for SQLite to report.
void secure_database_file(const std::filesystem::path& file);

}  // namespace vellumor::paths
