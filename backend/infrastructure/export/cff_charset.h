#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The glyph-to-CID map of a CFF font program (an OpenType font's 'CFF '
// table). A PDF shows the glyphs of a CID-keyed program by CID, which the
// program's charset ties to its glyph numbers; they need not be the same.
namespace vellumor::exporting {

// The CID of each glyph, by glyph number, or nullopt when the program is
// not CID-keyed (it names its glyphs instead). Throws std::runtime_error
// when the table is cut short or malformed.
std::optional<std::vector<std::uint16_t>> cff_glyph_cids(std::string_view cff);

}  // namespace vellumor::exporting
