#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// A chapter's beat sheet under "/api/v1/beat-sheets": generate (the model
// breaks an outline into scenes, stored per chapter id), read, delete.
namespace vellumor::interfaces {

http::RouteGroup build_beat_sheet_routes(const AppContext& context);

}  // namespace vellumor::interfaces
