#pragma once

// The command line of gripd.

#include <chrono>
#include <cstdint>
#include <string>

#include "gripd/intermediary.hpp"

namespace gripd {

struct Options {
  std::int64_t port = 7000;         // clients; the request's own path goes to the origin
  std::int64_t streamPort = 7999;   // clients; every path goes to the origin's /stream
  std::int64_t publishPort = 7100;  // publishers: POST /publish/
  std::string publishAddr;          // empty: loopback only, 127.0.0.1 and ::1
  std::int64_t metricsPort = 0;     // GET /metrics, on the publish endpoint's address; 0: none
  bool randomSigKey = false;        // no -sig-key: settings.sigKey was made at start
  // A caller that takes longer to send a whole request header is disconnected.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  // A caller whose request body is not whole this long after it is first
  // read (when its request goes on, or a publish is taken) is disconnected.
  std::chrono::steady_clock::duration bodyTimeout = std::chrono::seconds(10);
  Settings settings;
};

// Ends the process with the usage summary on -h, or status 2 on a bad option.
Options readOptions(int argc, char** argv);

}  // namespace gripd
