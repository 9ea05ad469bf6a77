#pragma once

#include "common/schema/schema.h"

// Request bodies of the chapter routes (lengths in characters).
namespace vellumor::interfaces {

const schema::Schema& create_chapter_request();          // chapter_id, number > 0, title 1..200, content >= 1
const schema::Schema& ensure_chapter_request();          // title <= 200, default ""
const schema::Schema& chapter_micro_beats_request();     // micro_beats: list of beats, default []
const schema::Schema& update_chapter_content_request();  // content <= 100000, micro_beats list or null
const schema::Schema& update_chapter_hint_request();     // generation_hint <= 2000, default ""
const schema::Schema& save_chapter_review_request();     // status "draft" | "reviewed" | "approved", memo
const schema::Schema& chapter_ai_review_request();       // save (default false); the body may be left out
const schema::Schema& save_draft_request();              // source (default "pre_regen"); the body may be left out

}  // namespace vellumor::interfaces
