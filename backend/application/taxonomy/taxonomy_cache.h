#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "application/taxonomy/taxonomy_loader.h"

// The taxonomy documents remembered per bundle id for the life of the
// process, for callers that read them often (prompt preparation). The routes
// do not use these: they read the files afresh.
//
// Each cache keeps its most recently used bundle ids (8 for the genre tree,
// 4 for the opening profiles) and drops the least recently used one first.
// A failed load is not remembered, so a file that appears later is found.
// Safe to call from any thread; the file is read outside the lock, and when
// two threads load one id at once the first stored document wins.
namespace vellumor::application {

inline constexpr std::size_t kTaxonomyBundleCacheLimit = 8;
inline constexpr std::size_t kOpeningProfileCacheLimit = 4;

// The shared document: every caller of one id gets the same object, and the
// cache is one of its holders, so it outlives a later eviction for callers
// still using it. Throws what load_taxonomy_bundle_dict throws.
std::shared_ptr<const nlohmann::ordered_json> get_builtin_cn_bundle_cached(
    std::string_view bundle_id = kBuiltinTaxonomyBundleId);

// As above, for load_opening_profile_bundle_dict.
std::shared_ptr<const nlohmann::ordered_json> get_opening_profile_bundle_cached(
    std::string_view bundle_id = kOpeningProfileBundleId);

// Forgets every remembered document of both caches.
void clear_taxonomy_caches_for_test();

}  // namespace vellumor::application
