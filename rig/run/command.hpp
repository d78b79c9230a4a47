#pragma once

// `rig [OPTIONS]`: one run from the command line to the report folder: the
// settings and the plan, the run (with a coordinator when --agents N hands
// the streams to agents), then the verdict, the summary and the report's
// files. The exit status: 0 when everything arrived and the thresholds held,
// 1 when the run failed or was interrupted, 2 for bad arguments.

namespace rig {

int runMain(int argc, char** argv);

}  // namespace rig
