/*
 * Reads process state, names and children from the text files under /proc, where a file that
 * cannot be read counts as a process that has gone.
 */
#include "worker_test_helpers.h"

#include <fstream>
#include <sstream>

bool process_is_gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The name in parentheses may itself contain ")", so the last one counts: in "7 (a) b) Z 1" the
  // state is the "Z" two places after it.
  auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<int> child_pids(int pid) { return child_pids_of_task(pid, pid); }

std::vector<int> child_pids_of_task(int pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
  std::vector<int> pids;
  int child = 0;
  while (in >> child) pids.push_back(child);
  return pids;
}
