#pragma once

// The rig's command line: its options read into Settings, and the report
// folder it asks for. Arguments that cannot work end the program with
// status 2 and the usage, before anything starts.

#include <string>

#include "rig/settings/plan.hpp"

namespace rig {

Settings readSettings(int argc, char** argv);

// A new folder named after the moment, or the one asked for: one that
// cannot be made is a bad argument.
std::string makeReportDir(std::string dir);

}  // namespace rig
