#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/props/prop.h"

namespace vellumor::application::props {

// The three prop texts a chapter prompt carries; each empty when it has
// nothing to say.
struct PropContext {
  std::string prop_fact_lock;
  std::string prop_suggestions;
  std::string prop_warnings;
};

// Builds the prop-state block of a chapter prompt from the unified prop
// store. Catches nothing: a failing store fails the build.
class PropContextBuilder {
 public:
  PropContextBuilder(std::shared_ptr<domain::PropRepository> props,
                     std::shared_ptr<domain::PropEventRepository> events);

  // Empty `involved_character_ids`: every prop in play is relevant; else
  // only those held by one of them or by nobody.
  PropContext build_for_chapter(const std::string& novel_id, int chapter_number,
                                const std::vector<std::string>& involved_character_ids = {}) const;

 private:
  std::shared_ptr<domain::PropRepository> props_;
  std::shared_ptr<domain::PropEventRepository> events_;
};

}  // namespace vellumor::application::props
