/*
 * Locates the programs relative to the rig's own executable, not the working directory or PATH,
 * and exits at the first one missing.
 */
#include "rig/run/programs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace rig {

namespace fs = std::filesystem;

Programs findPrograms() {
  fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  auto find = [&](const std::string& name) {
    // For gripd: DIR/gripd first, then DIR/../gripd/gripd.
    for (const fs::path& candidate : {self / name, self / ".." / name / name}) {
      if (access(candidate.c_str(), X_OK) == 0) return fs::weakly_canonical(candidate).string();
    }
    std::cerr << "rig: cannot find the program " << name << " beside " << self << " or in its build tree\n";
    std::exit(1);
  };
  return {find("gripd"), find("server"), find("client"), find("proxy")};
}

}  // namespace rig
