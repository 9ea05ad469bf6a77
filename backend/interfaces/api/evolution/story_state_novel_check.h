#pragma once

#include <string>

// The story-state routes that write (the gate's governance event, every
// governance route) first make sure the book exists: an unknown id answers
// 404 "Novel not found" and nothing is stored for it.
namespace vellumor::interfaces {

void require_story_state_novel(const std::string& novel_id);

}  // namespace vellumor::interfaces
