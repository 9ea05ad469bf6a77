#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/invocation/invocation_records.h"

namespace vellumor::application::invocation {

// The Variable Hub context key of a binding scope in an invocation context:
// "novel_id:b7|chapter_number:3|beat_index:1" for a beat with all three,
// "novel_id:b7|chapter_number:3" for a beat, scene or chapter with a chapter
// number (0 counts), "novel_id:b7" with a novel id, else "global". The novel
// id is trimmed; the scope is trimmed and lower-cased.
std::string context_key_for_scope(const domain::JsonMap& context, std::string_view scope = "");

// True for the scopes whose values belong to one chapter: "chapter",
// "scene" and "beat" (trimmed, any letter case).
bool is_chapter_scope(std::string_view scope);

// Where a bound value of `scope` is written: the key of
// context_key_for_scope, or nullopt when the context lacks what the scope
// names (a chapter, scene or beat value needs the novel id and the chapter
// number, a novel value the novel id). A value is never written into a wider
// context than its own, where every other book would read it.
std::optional<std::string> bound_context_key(const domain::JsonMap& context,
                                             std::string_view scope);

}  // namespace vellumor::application::invocation
