#pragma once

#include <cstdint>

#include "common/schema/schema.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

// Request bodies of the chapter routes (lengths in characters).
namespace vellumor::interfaces {

// The largest chapter number a route takes, in the path or in a body. A
// delete renumbers later chapters through numbers above the store's offset,
// so a chapter at or above it would make every later delete in its book
// fail; larger numbers would also wrap around the int that holds them.
inline constexpr std::int64_t kMaxChapterNumber =
    persistence::SqliteChapterRepository::kNumberBound - 1;

// The longest chapter text a route stores, on creation as on every later save.
inline constexpr std::int64_t kMaxChapterContentLength = 100000;

const schema::Schema& create_chapter_request();       // chapter_id, number 1..kMaxChapterNumber,
                                                      // title 1..200, content 1..100000
const schema::Schema& ensure_chapter_request();       // title <= 200, default ""
const schema::Schema& chapter_micro_beats_request();  // micro_beats: list of beats, default []
const schema::Schema&
update_chapter_content_request();                     // content <= 100000, micro_beats list or null
const schema::Schema& update_chapter_hint_request();  // generation_hint <= 2000, default ""
const schema::Schema&
save_chapter_review_request();  // status "draft" | "reviewed" | "approved", memo
const schema::Schema&
chapter_ai_review_request();  // save (default false); the body may be left out
const schema::Schema&
save_draft_request();  // source (default "pre_regen"); the body may be left out

}  // namespace vellumor::interfaces
