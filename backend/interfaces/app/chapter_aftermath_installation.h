#pragma once

namespace vellumor::interfaces {

// Installs the work after a chapter save: on the process's task pool, after
// the answer, the chapter's entity-mention reindex once the chapter has
// rested a moment, and, for a text that is not blank, the prop lifecycle sync
// once the author has stopped saving it for PROP_SYNC_QUIET_SECONDS (30 s by
// default). Both take the newest text; each logs its own failure. The HTTP
// process calls it at start-up.
void install_chapter_aftermath();

}  // namespace vellumor::interfaces
