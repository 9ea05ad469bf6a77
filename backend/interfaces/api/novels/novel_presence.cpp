/*
 * Gives routes one shared way to refuse an unknown book: the check asks the manuscript module and
 * throws the same error that routes can build themselves.
 */
#include "interfaces/api/novels/novel_presence.h"

#include "application/novels/novel_service.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"

namespace vellumor::interfaces {

domain::NovelNotFoundError novel_not_found(const std::string& novel_id) {
  return domain::NovelNotFoundError(novel_id);
}

void require_novel_exists(const std::string& novel_id) {
  if (!providers::manuscript().novels().has_novel(novel_id)) throw novel_not_found(novel_id);
}

}  // namespace vellumor::interfaces
