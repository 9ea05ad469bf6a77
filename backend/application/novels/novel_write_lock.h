#pragma once

#include <mutex>
#include <string_view>

namespace vellumor::application {

// Serialises, within this process, the check-then-write sequences on one
// novel (create if absent, append the next chapter number, ensure a chapter),
// so two requests cannot both pass the check and then collide in the store.
// Novels share a fixed set of mutexes by hash: unrelated novels may
// occasionally wait for each other, but the set never grows.
//
// Thread safety: any thread. Do not take a second lock while holding one.
std::unique_lock<std::mutex> lock_novel_writes(std::string_view novel_id);

}  // namespace vellumor::application
