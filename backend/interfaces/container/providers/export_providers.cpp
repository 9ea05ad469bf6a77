/*
 * Assembles the book export service from the novel and chapter repositories and three writers. The
 * service works on references to the repositories, so all of them sit in one shared block, and the
 * caller's pointer to the service keeps that whole block alive.
 */
#include "interfaces/container/providers/export_providers.h"

#include "application/export/export_service.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/export/docx_writer.h"
#include "infrastructure/export/epub_writer.h"
#include "infrastructure/export/pdf_writer.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

namespace {

std::shared_ptr<exporting::PdfBookWriter> pdf_writer() {
  const auto fonts = config::ExportFontEnvironmentSettings::from_env();
  return std::make_shared<exporting::PdfBookWriter>(fonts.cjk_font_paths(),
                                                    fonts.fallback_font_paths());
}

// The service with the stores it borrows; handed out through an aliasing
// pointer, so the stores live as long as the service.
struct ExportServiceParts {
  ExportServiceParts()
      : novels(get_novel_repository()),
        chapters(get_chapter_repository()),
        service(*novels, *chapters,
                {std::make_shared<exporting::EpubBookWriter>(), pdf_writer(),
                 std::make_shared<exporting::DocxBookWriter>()}) {}

  // Member order matters: the repositories are initialised before the service that dereferences
  // them, and destruction runs in reverse, so the service goes first. Moving service above them
  // would bind it to pointers not yet set.
  std::shared_ptr<persistence::SqliteNovelRepository> novels;
  std::shared_ptr<persistence::SqliteChapterRepository> chapters;
  application::ExportService service;
};

}  // namespace

std::shared_ptr<application::ExportService> get_export_service() {
  auto parts = std::make_shared<ExportServiceParts>();
  // The pointer shares ownership of parts but points at its service member.
  return {parts, &parts->service};
}

}  // namespace vellumor::interfaces::providers
