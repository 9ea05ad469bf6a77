#pragma once

#include <memory>

namespace vellumor::application {
class ExportService;
}

namespace vellumor::interfaces::providers {

// A new book export service over new novel and chapter stores, with the
// EPUB, DOCX and PDF writers; the PDF font candidates are read from the
// environment on every call. Throws what opening the database throws.
std::shared_ptr<application::ExportService> get_export_service();

}  // namespace vellumor::interfaces::providers
