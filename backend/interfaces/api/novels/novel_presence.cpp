#include "interfaces/api/novels/novel_presence.h"

#include "application/novels/novel_service.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

http::HttpError novel_not_found(const std::string& novel_id) {
  return http::HttpError(404, vellumor::text::error_text(domain::NovelNotFoundError(novel_id)));
}

void require_novel_exists(const std::string& novel_id) {
  if (!providers::get_novel_service()->has_novel(novel_id)) throw novel_not_found(novel_id);
}

}  // namespace vellumor::interfaces
