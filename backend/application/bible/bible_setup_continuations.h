#pragma once

#include <functional>
#include <memory>
#include <string>

#include "application/ai/invocation/continuation_registry.h"
#include "application/novels/novel_dto.h"

// The continuations of the reviewed bible stages: each applies an accepted
// answer to the stored bible (and worldbuilding) and returns the values its
// output bindings carry into the Variable Hub for the next stage. And the
// backfill of the novel's own values into the Hub before a stage.
namespace vellumor::application {

class BibleService;

// A bible service with all its collaborators over the process's database.
using BibleServiceFactory = std::function<std::shared_ptr<BibleService>()>;

domain::JsonMap bible_worldbuilding_handler(const invocation::ContinuationContext& context,
                                            const BibleServiceFactory& bibles);
domain::JsonMap bible_characters_handler(const invocation::ContinuationContext& context,
                                         const BibleServiceFactory& bibles);
domain::JsonMap bible_locations_handler(const invocation::ContinuationContext& context,
                                        const BibleServiceFactory& bibles);

// "bible_worldbuilding", "bible_characters", "bible_locations" in the
// process registry; again replaces them.
void register_bible_setup_continuations(BibleServiceFactory bibles);

// Writes the novel's title, premise, targets and theme into the Hub under
// "novel_id:<id>" where the Hub has no current value yet.
void backfill_setup_variables(const NovelDTO& novel);

// The render-time texts the bible stage prompts quote (the worldbuilding's
// prose, the cast summary, ...) computed from the stage's Hub values; they
// never become input bindings.
void register_bible_setup_prompt_values();

}  // namespace vellumor::application
