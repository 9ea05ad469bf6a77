#include <algorithm>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "domain/chapter/chapter_renumber.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/vectors/collection_names.h"
#include "infrastructure/vectors/file_vector_collection.h"

// Chapter renumbering of the file-backed store: moves the chapter numbers
// (and the chapter-bound ids) of a novel's points after a chapter delete.
namespace vellumor::vectors {

using Json = nlohmann::ordered_json;

namespace {

// The payload's chapter number when it reads as an integer (5, 5.7 → 5, " 5 ").
std::optional<std::int64_t> chapter_number_of(const Json& payload) {
  auto found = payload.find("chapter_number");
  if (found == payload.end() || found->is_boolean()) return std::nullopt;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) return static_cast<std::int64_t>(found->get<double>());
  if (found->is_string()) {
    const std::string digits = text::strip(found->get<std::string>());
    std::size_t used = 0;
    try {
      const long long value = std::stoll(digits, &used);
      if (used == digits.size()) return value;
    } catch (const std::exception&) {
      // Not a whole number: the entry has no chapter to move.
    }
  }
  return std::nullopt;
}

std::string text_member(const Json& payload, const char* key) {
  auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

auto& renumber_log() {
  static auto instance = logging::get_logger("infrastructure.vectors.file_store");
  return instance;
}

// Renumbers one collection in memory; the number of entries changed.
int renumber_collection(const std::string& name, FileVectorStore::Collection& target,
                        const domain::ChapterRenumberSpec& spec) {
  const std::string& novel_id = spec.novel_id;
  const std::string chunks = novel_collection_name(novel_id, "chunks");
  const std::string triples = novel_collection_name(novel_id, "triples");
  int changed = 0;
  // The book's numbered points, lowest number first: a point moving down
  // finds the id it takes already freed by the one below it.
  std::vector<std::pair<std::int64_t, std::string>> numbered;
  std::vector<std::string> doomed;
  for (const auto& entry : target.entries) {
    const Json payload_value = Json::parse(entry.payload, nullptr, /*allow_exceptions=*/false);
    if (!payload_value.is_object()) continue;
    const bool belongs =
        name == chunks || name == triples || text_member(payload_value, "novel_id") == novel_id;
    if (!belongs) continue;
    const auto number = chapter_number_of(payload_value);
    if (!number || *number < spec.deleted_chapter_number) continue;
    // A point made from the deleted chapter's own text (its summary, a
    // snippet of it) goes with the chapter, or a search would bring the
    // deleted plot back; a triple is a fact of the story and stays.
    const bool own_text = name != triples && !payload_value.contains("triple_id");
    if (*number == spec.deleted_chapter_number && own_text) {
      doomed.push_back(entry.id);
      continue;
    }
    numbered.emplace_back(*number, entry.id);
  }
  for (const auto& id : doomed) changed += target.erase(id) ? 1 : 0;
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  for (const auto& [number, id] : numbered) {
    auto found = target.by_id.find(id);
    if (found == target.by_id.end()) continue;
    MetadataEntry& entry = *found->second;
    const Json payload_value = Json::parse(entry.payload, nullptr, /*allow_exceptions=*/false);
    const std::int64_t new_number = spec.shift_chapter_ref(number);
    if (new_number == number) continue;
    Json payload = payload_value;
    payload["chapter_number"] = new_number;
    const std::string kind = text_member(payload_value, "kind");
    std::string new_id = id;
    if (name == triples || payload_value.contains("triple_id")) {
      // Triple points keep the triple's id.
    } else if (kind == "chapter_summary") {
      new_id = novel_id + "_ch" + std::to_string(new_number) + "_summary";
    } else if (kind == "bible_snippet") {
      new_id = novel_id + "_ch" + std::to_string(new_number) + "_bible";
    } else if (name == "chapters" || id.rfind(novel_id + "_", 0) == 0) {
      new_id = novel_id + "_" + std::to_string(new_number);
    }
    ++changed;
    std::string payload_text = json_text::dump(payload);
    if (new_id == id) {
      entry.payload = std::move(payload_text);
    } else if (target.by_id.count(new_id) != 0) {
      entry.payload = std::move(payload_text);
      VLOG_WARN(renumber_log(),
                "向量重编号 id 已存在，仅更新 payload，建议对该书重扫向量: collection={} old_id={} "
                "new_id={}",
                name, id, new_id);
    } else {
      auto node = found->second;
      target.by_id.erase(found);
      node->id = new_id;
      node->payload = std::move(payload_text);
      target.entries.splice(target.entries.end(), target.entries, node);
      target.by_id[new_id] = node;
    }
  }
  target.rebuild_lookup();
  return changed;
}

}  // namespace

std::optional<int> FileVectorStore::renumber_chapter_metadata_for_novel(
    const domain::ChapterRenumberSpec& spec, const std::vector<std::string>& collections) {
  int changed = 0;
  for (const auto& name : collections) {
    if (!is_valid_collection_name(name)) continue;
    auto slot = slot_for(name);
    std::unique_lock write(slot->rw);
    CollectionLock lock(root_, name);
    Collection* target = current_for_change(name, *slot);
    if (target == nullptr) continue;
    // Replayed over a newer copy of the files, the renumbering runs again
    // on what that copy holds; the count is the first run's.
    auto first_count = std::make_shared<int>(-1);
    apply(
        name, *slot, *target,
        [spec, first_count](const std::string& collection_name, Collection& into) {
          const int count = renumber_collection(collection_name, into, spec);
          if (*first_count < 0) *first_count = count;
        },
        0);
    changed += std::max(0, *first_count);
  }
  return changed;
}

}  // namespace vellumor::vectors
