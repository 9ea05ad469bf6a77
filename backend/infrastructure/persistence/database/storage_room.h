#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

// How the room left in the database's folder is read, to tell when a full
// disk has room again (storage_room_is_back in storage_state.h).
namespace vellumor::persistence {

// The bytes free for this process in `folder`; nullopt when they cannot be read.
using StorageRoomReader =
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)>;

// Replaces the reader (default: the file system's own figure). Tests use it
// to make room without filling a disk; an empty function restores the default.
// Thread-safe.
void set_storage_room_reader(StorageRoomReader reader);

}  // namespace vellumor::persistence
