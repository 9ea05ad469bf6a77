#pragma once

#include <string>
#include <string_view>

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/export": the book, or one chapter of it, as a downloaded file.
namespace vellumor::interfaces {

// GET /export/novel/{novel_id}?format= and
// GET /export/chapter/{chapter_id}?format=&novel_id=&chapter_number=
// (format default "epub"). 200 with the file as an attachment; 400
// "不支持的导出格式: {format}" before anything is read; 404 for a missing
// novel or chapter; 500 "导出失败: …" when a writer fails.
http::RouteGroup build_export_routes(const AppContext& context);

// "attachment; filename={e}; filename*=UTF-8''{e}" where e is the file name's
// UTF-8 bytes percent-encoded (letters, digits and "_.-~/" kept).
std::string attachment_disposition(std::string_view filename);

}  // namespace vellumor::interfaces
