/*
 * Converts plot point types to and from text through one table, and refuses an invalid chapter
 * number or description while a plot point is being built. A PlotPoint gets its fields only
 * through that constructor or from another PlotPoint, as it has no setters.
 */
#include "domain/tension/plot_point.h"

#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

// Both conversions read this table, so a new type needs its row here.
constexpr EnumText<PlotPointType> kPointTypes[] = {
    {PlotPointType::kOpening, "opening"},       {PlotPointType::kRisingAction, "rising"},
    {PlotPointType::kTurningPoint, "turning"},  {PlotPointType::kClimax, "climax"},
    {PlotPointType::kFallingAction, "falling"}, {PlotPointType::kResolution, "resolution"},
};

}  // namespace

std::string_view to_text(PlotPointType type) { return enum_to_text(kPointTypes, type); }

PlotPointType plot_point_type_from_text(std::string_view text) {
  return enum_from_text(kPointTypes, text, "PlotPointType");
}

PlotPoint::PlotPoint(int chapter_number, PlotPointType point_type, std::string description,
                     TensionLevel tension)
    : chapter_number_(chapter_number),
      point_type_(point_type),
      description_(std::move(description)),
      tension_(tension) {
  if (chapter_number_ < 1)
    throw vellumor::text::InvalidArgument("章节号须为 1 或更大，请改为从第 1 章起的章节号");
  // Tests the member, because the parameter was moved from above and no longer reliably holds the
  // text.
  if (text::is_blank(description_))
    throw vellumor::text::InvalidArgument(
        "情节点的描述不能为空，请写下这一情节点发生了什么后再保存");
}

}  // namespace vellumor::domain
