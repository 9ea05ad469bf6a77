#include "interfaces/api/novels/novel_presence.h"

#include "application/novels/novel_service.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

void require_novel_exists(const std::string& novel_id) {
  if (!providers::get_novel_service()->has_novel(novel_id)) throw http::HttpError(404, kNovelMissing + novel_id);
}

}  // namespace vellumor::interfaces
