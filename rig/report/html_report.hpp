#pragma once

// report.html: the run on one self-contained page (no script, no file or
// font from elsewhere) drawn from report.json's contents, so that an older
// report can be drawn again: verdict and figures first, then the run over
// time, the latency distribution, errors, processes, settings and machine.

#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace rig {

std::string htmlReport(const boost::json::object& report);

// `rig html REPORT`: draws report.html again from a report folder's
// report.json (REPORT is the folder or the file); the exit status.
int htmlMain(const std::vector<std::string>& args);

// The page's style sheet, shared with compare.html.
const char* pageStyle();

}  // namespace rig
