/*
 * Serves two fixed data bundles as JSON, each loaded when its route is called, and turns the
 * loader's missing-file error into a 503 whose text tells the reader what to do.
 */
#include "interfaces/api/taxonomy/taxonomy_routes.h"

#include <nlohmann/json.hpp>

#include "application/taxonomy/taxonomy_errors.h"
#include "application/taxonomy/taxonomy_loader.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

http::RouteGroup build_taxonomy_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/taxonomy");

  group.get("/bundles/builtin_cn_v1", [](http::Request&) {
    try {
      return http::Response::json(
          application::load_taxonomy_bundle_dict(application::kBuiltinTaxonomyBundleId));
    } catch (const application::TaxonomyFileNotFoundError&) {
      // Only the missing-file error is caught here, so a file that exists but fails to load is not
      // reported as missing.
      throw http::HttpError(503, kTaxonomyBundleMissing);
    }
  });

  group.get("/opening-profiles/cn_v1", [](http::Request&) {
    try {
      return http::Response::json(
          application::load_opening_profile_bundle_dict(application::kOpeningProfileBundleId));
    } catch (const application::TaxonomyFileNotFoundError&) {
      throw http::HttpError(503, kOpeningProfilesMissing);
    }
  });
  return group;
}

}  // namespace vellumor::interfaces
