#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels": create, read, list, edit and delete books, their stage, their
// auto-approve mode and their statistics, through the process's manuscript
// module.
namespace vellumor::interfaces {

class ManuscriptModule;
struct StorageModule;

// Over the modules of `context.services`.
http::RouteGroup build_novel_routes(const AppContext& context);
// Both modules must outlive the routes.
http::RouteGroup build_novel_routes(const StorageModule& storage, ManuscriptModule& manuscript);

}  // namespace vellumor::interfaces
