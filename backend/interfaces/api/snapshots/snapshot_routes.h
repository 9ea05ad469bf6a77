#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels/{novel_id}/snapshots…": the author's semantic snapshots, taken,
// read, deleted and rolled back to (after a backup of every chapter that
// goes, all or nothing). Every route answers 404 "Novel not found" first for
// an unknown book.
namespace vellumor::interfaces {

http::RouteGroup build_snapshot_routes(const AppContext& context);

}  // namespace vellumor::interfaces
