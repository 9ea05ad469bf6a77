/*
 * Checks a JSON list of locations in three passes: gather the ids, resolve every parent against
 * the full id set, then climb from each location to look for a loop. The first failed check
 * throws, and the later passes lean on the earlier ones: ids[index] must match locations[index],
 * and the climb relies on each parent being a known id.
 */
#include "domain/bible/location_forest.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"

namespace vellumor::domain::bible {

namespace {

// The trimmed text form of a map field; absent, null and empty give "".
std::string trimmed_field(const nlohmann::ordered_json& map, const char* key) {
  if (!map.is_object()) return "";
  auto found = map.find(key);
  if (found == map.end() || found->is_null()) return "";
  return text::strip(text::str(*found));
}

}  // namespace

void validate_location_forest(const nlohmann::ordered_json& locations) {
  // Anything other than an array, null included, passes as having nothing to check.
  if (!locations.is_array()) return;

  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& location : locations) {
    std::string id = trimmed_field(location, "id");
    if (id.empty()) throw vellumor::text::InvalidArgument("有地点缺少 id，请为每个地点填写 id");
    if (!seen.insert(id).second)
      throw vellumor::text::InvalidArgument("地点 id“" + id + "”重复，请为每个地点取不同的 id");
    ids.push_back(std::move(id));
  }

  // Filled once all ids are known, so a child may be listed before its parent.
  std::unordered_map<std::string, std::optional<std::string>> parent_of;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    std::string parent = trimmed_field(locations[index], "parent_id");
    if (parent.empty()) {
      parent_of[ids[index]] = std::nullopt;
      continue;
    }
    if (!seen.count(parent))
      throw vellumor::text::InvalidArgument("上级地点“" + parent +
                                            "”不在地点列表中，请先添加该地点或改选上级");
    parent_of[ids[index]] = std::move(parent);
  }

  const std::size_t step_limit = ids.size() + 1;
  for (const std::string& start : ids) {
    std::unordered_set<std::string> visited;
    std::optional<std::string> current = start;
    std::size_t steps = 0;
    while (current) {
      // A repeated id means a loop: with a under b and b under a, the climb from a visits a, b and
      // then fails to insert a again.
      if (!visited.insert(*current).second || ++steps > step_limit) {
        throw vellumor::text::InvalidArgument(
            "地点的上级关系构成了循环，请调整上级地点，使每个地点都能追溯到顶层");
      }
      current = parent_of[*current];
    }
  }
}

}  // namespace vellumor::domain::bible
