#pragma once

#include <mutex>
#include <string>

namespace vellumor::application::evolution {

// Held while a chapter's story state is rebuilt or corrected in this
// process, so that the two never interleave on one novel.
std::mutex& evolution_build_lock_for(const std::string& novel_id);

}  // namespace vellumor::application::evolution
