#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The chapters of a book under "/api/v1/novels": list, create, read, save the
// prose, hint, review (author and model), structure, micro beats, history
// drafts and the last guardrail report. `{chapter_number}` is an integer
// above 0 everywhere (else 422).
//
// Calls into subsystems whose ports the manuscript module may lack
// (application/novels/manuscript_hooks.h): without the micro-beat store the micro-beat route and
// a prose save carrying beats answer 503 (the save then writes nothing);
// without the model reviewer the AI review answers 503; without the
// after-chapter work nothing is scheduled after a save.
namespace vellumor::interfaces {

inline constexpr const char* kMicroBeatsUnavailable = "Micro beat store is not available";
inline constexpr const char* kAIReviewUnavailable = "AI review is not available";

class ManuscriptModule;

// Over the manuscript module of `context.services`.
http::RouteGroup build_chapter_routes(const AppContext& context);
// `manuscript` must outlive the routes.
http::RouteGroup build_chapter_routes(ManuscriptModule& manuscript);

}  // namespace vellumor::interfaces
