#pragma once

namespace vellumor::interfaces {

// Installs the work after a chapter save: on the process's task pool, after
// the answer, the chapter's entity-mention reindex and then, for a text that
// is not blank, the prop lifecycle sync. Each step logs its own failure and
// the next one still runs. The HTTP process calls it at start-up.
void install_chapter_aftermath();

}  // namespace vellumor::interfaces
