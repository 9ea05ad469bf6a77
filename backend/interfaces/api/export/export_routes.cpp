/*
 * Turns an export request into a downloadable response. Each handler checks the format first,
 * settles which novel or chapter is meant, and passes download() a callable that runs the export
 * service. download() maps failures to HTTP errors, picks a file-backed or in-memory body and sets
 * the attachment name.
 */
#include "interfaces/api/export/export_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/export/export_service.h"
#include "application/novels/chapter_dto.h"
#include "application/novels/chapter_service.h"
#include "common/schema/schema.h"
#include "common/text/whole_message.h"
#include "domain/export/export_book.h"
#include "domain/shared/errors.h"
#include "interfaces/api/novels/named_book.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/export_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

// Checked before any lookup, so an unsupported format answers 400 even if the novel or chapter
// does not exist.
std::string requested_format(const http::Request& request) {
  std::string format = request.query_text("format").value_or("epub");
  if (!domain::parse_export_format(format))
    throw http::HttpError(400, "不支持的导出格式: " + format);
  return format;
}

// `run` receives the export service and returns the finished ExportFile. It is called inside the
// try, so errors from fetching the service are mapped in the same way.
template <typename Export>
http::Response download(Export run) {
  domain::ExportFile file;
  try {
    file = run(*providers::get_export_service());
  } catch (const application::ExportInputError& error) {
    throw http::HttpError(404, vellumor::text::error_text(error));
  } catch (const http::HttpError&) {
    // This and the next handler must stay ahead of the std::exception one, which would otherwise
    // turn their status into a 500.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    throw http::HttpError(500, std::string("导出失败: ") + vellumor::text::error_text(error));
  }
  // A handle of 0 or more means the export lies in an open file, which is passed on with its size;
  // a negative one means the content is in `bytes`.
  http::Response response =
      file.file >= 0
          ? http::Response::from_file(std::make_shared<http::FileBody>(file.file, file.file_size),
                                      file.media_type)
          : http::Response::text(std::move(file.bytes), file.media_type);
  response.headers.set("Content-Disposition", attachment_disposition(file.filename));
  return response;
}

http::Response export_novel(http::Request& request) {
  const std::string format = requested_format(request);
  const std::string novel_id = request.path_text("novel_id");
  return download(
      [&](application::ExportService& service) { return service.export_novel(novel_id, format); });
}

http::Response export_chapter(http::Request& request) {
  const std::string format = requested_format(request);
  std::string chapter_id = request.path_text("chapter_id");
  const auto novel_id = request.query_text("novel_id");
  const auto number = request.query_int("chapter_number");
  // With both a novel and a number, the pair decides the chapter and the id in the path is
  // replaced by the one found. A number without a novel has no effect.
  if (novel_id && !novel_id->empty() && number) {
    const auto found = providers::manuscript().chapters().get_chapter_by_novel_and_number(
        *novel_id, static_cast<int>(*number));
    if (!found) {
      throw domain::EntityNotFoundError(
          "Chapter", fmt::format("{}/chapter-{}", *novel_id, *number),
          fmt::format("章节不存在: 小说={}, 编号={}", *novel_id, *number));
    }
    chapter_id = found->id;
  } else if (novel_id && !novel_id->empty()) {
    // With a novel but no number, the id from the path is kept, and the book it belongs to is held
    // against the request first.
    refuse_other_book(request, book_of_chapter(chapter_id), "Chapter", chapter_id, "章节不存在");
  }
  return download([&](application::ExportService& service) {
    return service.export_chapter(chapter_id, format);
  });
}

bool kept_in_file_names(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~' || c == '/';
}

}  // namespace

// Works byte by byte, so one Chinese character becomes three escapes: "章.epub" gives
// "%E7%AB%A0.epub". Spaces, quotes, semicolons and line breaks are escaped too, which is why the
// value can stand unquoted in the header.
std::string attachment_disposition(std::string_view filename) {
  std::string encoded;
  // Bytes are read as unsigned char so that those above 0x7F format as two hex digits and not as
  // negative numbers.
  for (const unsigned char c : filename) {
    if (kept_in_file_names(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("attachment; filename={0}; filename*=UTF-8''{0}", encoded);
}

http::RouteGroup build_export_routes(const AppContext&) {
  http::RouteGroup group("/export");
  group.get("/novel/{novel_id}", export_novel)
      .query("format", schema::string().default_value("epub"))
      .runs_long();
  group.get("/chapter/{chapter_id}", export_chapter)
      .query("format", schema::string().default_value("epub"))
      .query("novel_id", schema::string().optional())
      .query("chapter_number", schema::integer().optional())
      .runs_long();
  return group;
}

}  // namespace vellumor::interfaces
