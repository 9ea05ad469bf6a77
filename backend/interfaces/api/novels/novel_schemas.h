#pragma once

#include "common/schema/schema.h"

// Request bodies of the novel routes.
namespace vellumor::interfaces {

// novel_id (a safe new id), title, author, target_chapters (>= 0, default
// 100), premise (<= 2000), the six presets, length_tier ("short",
// "standard", "epic" or null), target_words_per_chapter (500..20000 or null).
const schema::Schema& create_novel_request();
// Every member may be left out; title, author, target_chapters (> 0) and
// premise refuse null; target_words_per_chapter 500..20000 or null;
// generation_prefs a map or null.
const schema::Schema& update_novel_request();
// stage: one of the eight stage texts.
const schema::Schema& update_stage_request();
// auto_approve_mode: a boolean.
const schema::Schema& update_auto_approve_request();

}  // namespace vellumor::interfaces
