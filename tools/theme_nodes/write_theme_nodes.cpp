// Writes the built-in genres' theme nodes into the prompt packages from the
// agent tables, so the shipped texts never drift from them:
//
//   tools/theme_nodes/write_theme_nodes.sh
//
// Argument: the packages' nodes folder. Each node gets package.yaml and
// system.md (no trailing line feed, so the runtime text equals the table's).
#include <filesystem>
#include <fstream>
#include <iostream>

#include "application/chapter_craft/theme/agents/theme_node_texts.h"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_theme_nodes <prompt_packages/nodes>\n";
    return 2;
  }
  const std::filesystem::path nodes_dir = argv[1];
  if (!std::filesystem::is_directory(nodes_dir)) {
    std::cerr << "not a folder: " << nodes_dir << "\n";
    return 2;
  }
  int written = 0;
  for (const auto& node : vellumor::application::chapter_craft::builtin_theme_node_texts()) {
    const auto folder = nodes_dir / node.node_key;
    std::filesystem::create_directories(folder);
    if (!write_file(folder / "package.yaml",
                    vellumor::application::chapter_craft::theme_node_package_yaml(node)) ||
        !write_file(folder / "system.md", node.system)) {
      std::cerr << "cannot write " << folder << "\n";
      return 1;
    }
    ++written;
  }
  std::cout << "wrote " << written << " theme nodes into " << nodes_dir << "\n";
  return 0;
}
