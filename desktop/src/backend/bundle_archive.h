#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumor::desktop {

// True when a ZIP entry name may be written under the destination folder:
// relative, without a drive or root, and without any ".." component ("/" and
// "\" both separate folders).
bool is_safe_entry_name(std::string_view name);

// Extracts `archive` into the folder that holds `target`, in central-
// directory order, replacing existing files. Folder entries create nothing
// themselves; entries with unsafe names are skipped. Unix permission bits of
// an entry (without set-id bits) are kept, so a bundled program stays
// runnable. LZMA, XZ and Zstandard entries are decoded here when the
// system's libzip lacks them, and checked against their CRC-32 like the rest.
// Returns nullopt on success, else the message of the first failure (what
// was written before it stays).
std::optional<std::string> extract_bundle_zip(const std::filesystem::path& archive,
                                              const std::filesystem::path& target);

}  // namespace vellumor::desktop
