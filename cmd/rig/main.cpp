// rig: the load test of a GRIP intermediary as one command. It starts the
// programs (our stand-in intermediary or the user's own), holds N event
// streams over several client processes, publishes events on the channel
// "test", measures from the clients' log lines what arrived and how fast,
// and ends with a summary, report.json, report.html and latency.png in a
// report folder. With --agents N the streams are held by `rig agent`
// processes on other hosts instead (rig/cluster/), and this rig coordinates
// them. `rig compare OLD NEW` sets two reports side by side and
// `rig html REPORT` draws a report's page again.
//
// Exit status: 0 when everything arrived and the thresholds held, 1 when the
// run failed or was interrupted, 2 for bad arguments, 3 when the report could
// not be written (the summary is on standard output all the same).

#include <algorithm>
#include <string>
#include <vector>

#include "rig/cluster/agent.hpp"
#include "rig/cluster/manifest.hpp"
#include "rig/report/compare.hpp"
#include "rig/report/html_report.hpp"
#include "rig/run/command.hpp"
#include "rig/run/programs.hpp"

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  if (command == "compare") return rig::compareCommand(rest);
  if (command == "html") return rig::htmlMain(rest);
  if (command == "manifest") return rig::manifestMain(rest);
  if (command == "agent") return rig::cluster::agentMain(argc - 1, argv + 1, rig::findPrograms().client);
  return rig::runMain(argc, argv);
}
