#pragma once

// The programs a run starts, found beside the rig once installed or in the
// build tree.

#include <string>

namespace rig {

struct Programs {
  std::string gripd, server, client, proxy;
};

// Ends the rig with status 1, naming the program, when one is missing.
Programs findPrograms();

}  // namespace rig
