/*
 * Storage interfaces for storylines and for confluence points. Callers such as StorylineManager
 * depend on these abstract classes and leave the storage to an implementation.
 */
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/shared/identifiers.h"
#include "domain/storyline/confluence_point.h"
#include "domain/storyline/storyline.h"

namespace vellumor::domain {

// Storylines with their milestones, saved whole.
class StorylineRepository {
 public:
  virtual ~StorylineRepository() = default;
  virtual void save(const Storyline& storyline) = 0;
  // An empty optional means that no storyline has the id; StorylineManager::load() turns it into
  // an exception.
  virtual std::optional<Storyline> get_by_id(std::string_view storyline_id) = 0;
  virtual std::vector<Storyline> get_by_novel_id(const NovelId& novel_id) = 0;
  // The trailing underscore is needed because `delete` is a C++ keyword.
  virtual void delete_(std::string_view storyline_id) = 0;
};

// Takes novel ids as plain text, unlike StorylineRepository, which takes a NovelId.
class ConfluencePointRepository {
 public:
  virtual ~ConfluencePointRepository() = default;
  virtual void save(const ConfluencePoint& point) = 0;
  virtual std::optional<ConfluencePoint> get_by_id(std::string_view point_id) = 0;
  virtual std::vector<ConfluencePoint> get_by_novel_id(std::string_view novel_id) = 0;
  virtual std::vector<ConfluencePoint> get_by_source_storyline(std::string_view storyline_id) = 0;
  virtual void delete_(std::string_view point_id) = 0;
};

}  // namespace vellumor::domain
