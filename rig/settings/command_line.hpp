#pragma once

// The rig's command line: its options read into Settings, and the report
// folder it asks for. Arguments that cannot work end the program with
// status 2 and the usage, before anything starts.

#include <span>
#include <string>

#include "rig/settings/plan.hpp"

namespace rig {

struct ParsedSettings {
  Settings settings;
  bool help = false;        // --help: diagnostics holds the usage
  std::string diagnostics;  // the option parser's own message, when it failed
  platform::Error error;    // a bad argument, as a sentence
  std::string usage;
};

// The rig's options as the rig reads them, with every check it makes before
// it starts; its plan laid out with `streamsPerProcess` when
// --streams-per-process is not given (the open-file limit's, for this
// machine or another). `rig manifest` checks the coordinator's options
// with it.
ParsedSettings parseSettings(const std::string& program, std::span<const std::string> args,
                             std::int64_t streamsPerProcess);

// The settings for this machine, or the end of the program with status 2
// (0 for --help) and the reason.
Settings readSettings(int argc, char** argv);

// A new folder named after the moment, or the one asked for: one that
// cannot be made is a bad argument.
std::string makeReportDir(std::string dir);

}  // namespace rig
