#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::application::workbench {

// The workbench route's database form of a built bundle: the bundle's keys
// without `confluence_points`, the chronicles' note "剧情节点来自数据库",
// zeros for the triple, narrative event and bible character counts (the
// route's payload never carries them), then `_from_shared_memory` false.
nlohmann::ordered_json workbench_route_database_form(const nlohmann::ordered_json& bundle);

// The route's answer when the database read failed or outlasted its limit:
// empty slices, `max_chapter_in_book` 1, the note "加载失败".
nlohmann::ordered_json workbench_route_failed_form(const std::string& novel_id);

}  // namespace vellumor::application::workbench
