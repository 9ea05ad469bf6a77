#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/knowledge/story_knowledge.h"

// The cast network a novel's knowledge facts imply: characters (from role,
// trait and relationship facts) and their directed relationships. Derived
// on request, never stored, kept a few seconds per novel.
namespace vellumor::application {

struct CastStoryEventDTO {
  std::string id;
  std::string summary;
  std::optional<int> chapter_id;
  std::string importance = "normal";
};

struct CastCharacterDTO {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  std::string role;
  std::string traits;
  std::string note;
  std::vector<CastStoryEventDTO> story_events;
};

struct CastRelationshipDTO {
  std::string id;
  std::string source_id;
  std::string target_id;
  std::string label;
  std::string note;
  bool directed = true;
  std::vector<CastStoryEventDTO> story_events;
};

struct CastGraphDTO {
  int version = 2;
  std::vector<CastCharacterDTO> characters;
  std::vector<CastRelationshipDTO> relationships;
};

nlohmann::ordered_json to_json(const CastGraphDTO& graph);
// {characters, relationships}.
nlohmann::ordered_json cast_search_to_json(const std::vector<CastCharacterDTO>& characters,
                                           const std::vector<CastRelationshipDTO>& relationships);

// Builds the graph from facts in order (rules of the cast view). A fact
// relating a character to itself is skipped with a warning instead of
// failing the whole graph.
CastGraphDTO build_cast_graph(const std::vector<domain::knowledge::KnowledgeTriple>& facts);

// What the coverage reads besides the facts. Each source throws when its
// store fails; the coverage then fails too (never a silent "0 chapters").
struct CastCoverageSources {
  // The novel's stored chapters as (number, text), in number order.
  std::function<std::vector<std::pair<int, std::string>>(const std::string& novel_id)> chapters;
  // The novel's bible characters as (name, role), in bible order.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string& novel_id)>
      bible_characters;
};

// One per process: the cache lives in it.
//
// Thread safety: any thread. The cache is read and written under mu_; the
// facts are read and the graph built outside it (two concurrent misses both
// build; the later store wins).
class CastService {
 public:
  static constexpr std::chrono::milliseconds kCacheTtl{8000};
  // The novel's facts; throws when the store fails (logged, read as none).
  using FactSource =
      std::function<std::vector<domain::knowledge::KnowledgeTriple>(const std::string& novel_id)>;

  // Without coverage sources the coverage scans no chapter and lists no
  // bible character.
  explicit CastService(FactSource facts, CastCoverageSources coverage = {})
      : facts_(std::move(facts)), coverage_(std::move(coverage)) {}

  CastGraphDTO get_cast_graph(const std::string& novel_id);
  // Drops the novel's cached graph: the next read builds it from the facts.
  void forget(const std::string& novel_id);
  // {characters, relationships} containing the lower-cased query.
  nlohmann::ordered_json search_cast(const std::string& novel_id, const std::string& query);
  // {chapter_files_scanned (the stored chapters read), characters,
  // bible_not_in_cast, quoted_not_in_cast}.
  nlohmann::ordered_json get_cast_coverage(const std::string& novel_id);

 private:
  // Immutable after construction.
  const FactSource facts_;
  const CastCoverageSources coverage_;

  // Guarded by mu_.
  std::mutex mu_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, CastGraphDTO>> cache_;
};

}  // namespace vellumor::application
