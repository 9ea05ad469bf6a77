#pragma once

#include <memory>

#include "application/novels/manuscript_hooks.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::interfaces {

// The work after a chapter save: on the process's pools, after
// the answer, the chapter's entity-mention reindex once the chapter has
// rested a moment, and, for a text that is not blank, the after-chapter
// pipeline (bridge, narrative sync, voice, rule triples, guardrail snapshot
// and engine record, prop sync, …) with the save's micro beats once the
// author has stopped saving it for CHAPTER_AFTERMATH_QUIET_SECONDS (5 s by
// default; PROP_SYNC_QUIET_SECONDS when only that is set). Both take the
// newest text; each logs its own failure. The mentions are read and
// written in `db`, which must outlive the pools' work (the process's
// handle). The HTTP process's manuscript module holds it.
std::unique_ptr<application::ChapterAftermath> make_chapter_aftermath(
    persistence::DatabaseConnection& db);

}  // namespace vellumor::interfaces
