/*
 * Shapes a workbench bundle, or a failed read, into the route's payload. Both entry points go
 * through one builder, so the two answers share the same keys and differ in their section values
 * and the chronicles' note. The builder stamps the time anew and does not take it from the bundle.
 */
#include "application/workbench/workbench_route_form.h"

#include "common/time/timestamps.h"

namespace vellumor::application::workbench {

namespace {

using nlohmann::ordered_json;

ordered_json route_form(const std::string& novel_id, ordered_json chronicles, ordered_json storylines, ordered_json plot_arc,
                        ordered_json knowledge, ordered_json foreshadows, ordered_json digest) {
  return {{"novel_id", novel_id},
          {"generated_at", timestamps::iso_utc_with_offset()},
          {"chronicles", std::move(chronicles)},
          {"storylines", std::move(storylines)},
          {"plot_arc", std::move(plot_arc)},
          {"knowledge", std::move(knowledge)},
          {"foreshadow_ledger", std::move(foreshadows)},
          {"knowledge_graph", {{"total_triples", 0}, {"by_source", ordered_json::object()}}},
          {"macro", {{"narrative_event_count", 0}}},
          {"sandbox", {{"bible_character_count", 0}}},
          {"chapters_digest", std::move(digest)},
          {"_from_shared_memory", false}};
}

// The fallback covers only an absent key: a section that is present as null is returned as null.
ordered_json section(const ordered_json& bundle, const char* key, ordered_json fallback) {
  const auto found = bundle.find(key);
  return found != bundle.end() ? *found : fallback;
}

}  // namespace

ordered_json workbench_route_database_form(const ordered_json& bundle) {
  // A bundle without chronicles becomes an empty map here, so the lookups below fall back to no
  // rows and chapter 1.
  const ordered_json chronicles = section(bundle, "chronicles", ordered_json::object());
  return route_form(bundle.value("novel_id", std::string()),
                    {{"rows", section(chronicles, "rows", ordered_json::array())},
                     {"max_chapter_in_book", section(chronicles, "max_chapter_in_book", 1)},
                     {"note", "剧情节点来自数据库"}},
                    section(bundle, "storylines", ordered_json::array()), section(bundle, "plot_arc", nullptr),
                    section(bundle, "knowledge", nullptr), section(bundle, "foreshadow_ledger", ordered_json::array()),
                    section(bundle, "chapters_digest", ordered_json::array()));
}

// Plot arc and knowledge are null, not empty containers, the same values the database form uses
// when a bundle lacks those sections.
ordered_json workbench_route_failed_form(const std::string& novel_id) {
  return route_form(novel_id, {{"rows", ordered_json::array()}, {"max_chapter_in_book", 1}, {"note", "加载失败"}},
                    ordered_json::array(), nullptr, nullptr, ordered_json::array(), ordered_json::array());
}

}  // namespace vellumor::application::workbench
