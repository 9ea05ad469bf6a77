#pragma once

#include <string>

namespace vellumor::domain {
class ChapterRepository;
}

namespace vellumor::application {

// `base` when no chapter row has that id, else the first free "{base}-N"
// (N from 2), else "{base}-" and 12 random hex digits. A derived chapter id
// may belong to a chapter whose number moved down after a delete; saving a
// new row under it would overwrite that chapter.
std::string free_chapter_id(domain::ChapterRepository& chapters, const std::string& base);

}  // namespace vellumor::application
