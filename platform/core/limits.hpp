#pragma once

namespace platform {

// Raises the soft limit of open files to the hard limit, as servers and load
// tools do, so that one process can hold many thousands of connections.
void raiseOpenFileLimit();

}  // namespace platform
