#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>

// The programs a reader would trust with an exported book (epubcheck,
// poppler's pdffonts and pdftotext, LibreOffice), run as child processes.
// tools/bootstrap.sh installs them; a test skips with a message only where
// one is truly absent.
struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

inline bool tool_available(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` through the shell. Callers pass only paths of their own
// temporary folders, single-quoted.
inline ToolRun run_tool(const std::string& command) {
  ToolRun run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Debian installs epubcheck as an executable jar, which only runs directly
// where the kernel knows jar files; java runs it everywhere. A check of a
// small book is over before the optimising compiler and the parallel
// collector pay off: without them it takes half the CPU.
inline ToolRun epubcheck(const std::filesystem::path& epub) {
  return run_tool(
      "java -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:-UsePerfData -jar \"$(command -v "
      "epubcheck)\" " +
      quoted(epub));
}

// The PDF's text in reading order.
inline ToolRun pdf_text(const std::filesystem::path& pdf) {
  return run_tool("pdftotext -raw -enc UTF-8 " + quoted(pdf) + " -");
}

// The DOCX as plain text through LibreOffice headless, with a profile of
// its own under `work` (parallel runs must not share one). LibreOffice keeps
// state for the whole machine as well: a test that calls this is listed in
// cmake/test_resource_locks.txt, so that no two start it at once.
inline ToolRun docx_to_text(const std::filesystem::path& docx, const std::filesystem::path& work) {
  const auto profile = work / "lo-profile";
  return run_tool("soffice -env:UserInstallation=file://" + profile.string() +
                  " --headless --convert-to txt:Text --outdir " + quoted(work) + " " +
                  quoted(docx));
}
