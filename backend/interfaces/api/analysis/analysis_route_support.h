#pragma once

#include <string>

// What the analysis routes share.
namespace vellumor::interfaces::analysis_routes {

// True when the novel row exists. Throws the store's failure.
bool novel_exists(const std::string& novel_id);

// Throws HttpError 404 "Novel not found" unless the novel exists: the voice
// rows reference it, and a missing one would otherwise fail as a foreign key.
void require_novel(const std::string& novel_id);

}  // namespace vellumor::interfaces::analysis_routes
