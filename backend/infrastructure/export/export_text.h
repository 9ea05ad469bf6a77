#pragma once

#include <string>
#include <string_view>

// Text clean-up shared by the export writers.
namespace vellumor::exporting {

// The text with every character that XML 1.0 forbids removed (control
// characters other than tab, line feed and carriage return; U+FFFE, U+FFFF).
// Invalid UTF-8 bytes become U+FFFD. Model output can carry such characters
// (terminal colour codes), and one of them makes a whole EPUB or DOCX
// unreadable.
std::string xml_safe_text(std::string_view utf8);

// Escapes &, <, >, " and ' for HTML text.
std::string escape_html(std::string_view text);

}  // namespace vellumor::exporting
