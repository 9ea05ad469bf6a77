#pragma once

#include <memory>
#include <string>

namespace vellumor::domain {
class CausalEdgeRepository;
class CharacterStateRepository;
class NarrativeDebtRepository;
class StoryNodeRepository;
class NovelRepository;
class StorylineRepository;
namespace bible {
class BibleRepository;
}
}  // namespace vellumor::domain

namespace vellumor::application::chapter_craft {

// The repositories the assembler reads; each may be null.
struct ContextAssemblerSources {
  std::shared_ptr<domain::CausalEdgeRepository> causal_edges;
  std::shared_ptr<domain::CharacterStateRepository> character_states;
  std::shared_ptr<domain::NarrativeDebtRepository> debts;
  std::shared_ptr<domain::bible::BibleRepository> bibles;
  std::shared_ptr<domain::StoryNodeRepository> story_nodes;
  std::shared_ptr<domain::NovelRepository> novels;
  std::shared_ptr<domain::StorylineRepository> storylines;
};

// Turns the story state the after-chapter analysis left (causal edges,
// scars and motivations, due debts) and the book's main line into short
// labelled blocks for the next chapter's context. Reads only; each
// operation catches and logs its own failures and answers "" (the anchor
// answers at least its heading). Safe on several threads.
class ContextAssembler {
 public:
  static constexpr int kAnchorMaxChars = 300;

  explicit ContextAssembler(ContextAssemblerSources sources = {});

  std::string build_story_anchor(const std::string& novel_id) const;
  std::string build_scars_and_motivations(const std::string& novel_id) const;
  std::string build_debt_due_block(const std::string& novel_id, int chapter_number,
                                   const std::string& outline = "") const;
  std::string build_causal_chains(const std::string& novel_id) const;
  std::string build_active_entity_memory(const std::string& novel_id, int chapter_number,
                                         const std::string& outline) const;
  std::string build_previously_on(const std::string& novel_id, int chapter_number) const;

 private:
  ContextAssemblerSources sources_;
};

}  // namespace vellumor::application::chapter_craft
