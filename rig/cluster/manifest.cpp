#include "rig/cluster/manifest.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <iostream>
#include <string_view>

#include "platform/core/options.hpp"
#include "rig/settings/plan.hpp"

namespace rig {

namespace {

constexpr std::string_view usageText =
    "usage: rig manifest kubernetes|swarm --agents N [--image IMAGE] [the coordinator's rig options]\n"
    "  kubernetes: prints YAML for kubectl apply (a coordinator Job behind a headless Service, the agents\n"
    "              as an Indexed Job spread over nodes)\n"
    "  swarm:      prints a shell script to run on a swarm manager (the coordinator in a container there,\n"
    "              the agents as a replicated-job service spread over nodes)\n"
    "  --agents N      agents, one a pod or task (required)\n"
    "  --image IMAGE   the image holding the rig's programs (default rig:latest; see deploy/Dockerfile)\n"
    "  every other option is the coordinator's, as `rig --help` lists them (--listen sets its port)\n";

// A held stream costs about 3.8 KiB in client and 5.5 KiB in gripd at its
// peak (README, bench/rig.sh); twice that leaves room for the moment the
// streams open, above what the processes need without any.
constexpr std::int64_t agentKiBPerStream = 8;
constexpr std::int64_t gripdKiBPerStream = 12;
constexpr std::int64_t baseMiB = 128;

std::int64_t mebibytes(std::int64_t streams, std::int64_t kibPerStream) {
  return baseMiB + (streams * kibPerStream + 1023) / 1024;
}

std::int64_t streamsPerAgent(const ManifestRequest& request) {
  return (request.streams + request.agents - 1) / request.agents;
}

// A YAML double-quoted scalar: JSON's string syntax is a subset of it.
std::string yamlString(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// A word for sh, kept whole whatever it holds.
std::string shellWord(std::string_view text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// The report folder is /report, where the manifests mount a volume, unless
// the user named one.
std::vector<std::string> coordinatorCommand(const ManifestRequest& request) {
  std::vector<std::string> command = {"/usr/local/bin/rig", "--agents", std::to_string(request.agents)};
  if (!request.listenGiven) command.insert(command.end(), {"--listen", "0.0.0.0:" + std::to_string(request.port)});
  if (!request.reportGiven) command.insert(command.end(), {"--report", "/report"});
  command.insert(command.end(), request.rigOptions.begin(), request.rigOptions.end());
  return command;
}

std::string yamlList(const std::vector<std::string>& items, std::string_view indent) {
  std::string out;
  for (const std::string& item : items) out += std::string(indent) + "- " + yamlString(item) + "\n";
  return out;
}

std::string labels(std::string_view component, std::string_view indent) {
  return std::string(indent) + "app.kubernetes.io/name: rig\n" + std::string(indent) +
         "app.kubernetes.io/component: " + std::string(component) + "\n";
}

std::string resources(std::int64_t cpu, std::int64_t mib, std::string_view indent) {
  std::string i(indent);
  std::string memory = std::to_string(mib) + "Mi";
  return i + "resources:\n" + i + "  requests:\n" + i + "    cpu: \"" + std::to_string(cpu) + "\"\n" + i +
         "    memory: " + memory + "\n" + i + "  limits:\n" + i + "    memory: " + memory + "\n";
}

}  // namespace

std::pair<ManifestRequest, platform::Error> readManifestRequest(std::span<const std::string> args) {
  ManifestRequest request;
  if (args.empty()) return {request, platform::Error("name the engine: kubernetes or swarm")};
  request.engine = args[0];
  if (request.engine != "kubernetes" && request.engine != "swarm") {
    return {request, platform::Error("unknown engine \"" + request.engine + "\": kubernetes or swarm")};
  }
  // Every option, the rig's included, takes a value: "--name value" or "--name=value".
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("-")) return {request, platform::Error("unexpected argument \"" + arg + "\"")};
    std::string_view name = std::string_view(arg).substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    bool joined = name.find('=') != std::string_view::npos;
    if (joined) {
      value = std::string(name.substr(name.find('=') + 1));
      name = name.substr(0, name.find('='));
    } else if (i + 1 < args.size()) {
      value = args[i + 1];
    } else {
      return {request, platform::Error("option --" + std::string(name) + " needs a value")};
    }
    std::size_t used = joined ? 1 : 2;
    if (name == "agents") {
      auto [n, error] = platform::parseInteger(value);
      if (error || n < 1 || n > 1000) return {request, platform::Error("--agents must be from 1 to 1000")};
      request.agents = n;
    } else if (name == "image") {
      if (value.empty()) return {request, platform::Error("--image must name an image")};
      request.image = value;
    } else {
      if (name == "listen") {
        auto [address, error] = splitHostPort(value);
        if (error) return {request, error.wrap("--listen: ")};
        request.port = address.port;
        request.listenGiven = true;
      } else if (name == "streams") {
        auto [n, error] = platform::parseInteger(value);
        if (error || n < 1) return {request, platform::Error("--streams must be 1 or more")};
        request.streams = n;
      } else if (name == "intermediary") {
        request.embedded = value == "embedded";
      } else if (name == "report") {
        request.reportGiven = true;
      }
      request.rigOptions.insert(request.rigOptions.end(), args.begin() + i, args.begin() + i + used);
    }
    i += used - 1;
  }
  if (request.agents == 0) return {request, platform::Error("--agents N is required")};
  return {request, {}};
}

std::string kubernetesManifest(const ManifestRequest& request) {
  const std::string port = std::to_string(request.port);
  const std::string agents = std::to_string(request.agents);
  const std::string image = yamlString(request.image);
  const std::int64_t perAgent = streamsPerAgent(request);
  std::string out;
  out += "# The rig on Kubernetes: a coordinator and " + agents + " agents.\n";
  out += "#   kubectl apply -f rig.yaml\n";
  out += "#   kubectl logs -f job/rig-coordinator    (the summary; the Job fails when the run does)\n";
  out += "#   kubectl delete -f rig.yaml             (before the next run)\n";
  out += "# Open files: each agent holds about " + std::to_string(perAgent) +
         " streams, one open file each, in client processes of at most\n";
  out += "# the hard limit (`ulimit -Hn`) less 1,000 streams each";
  out += request.embedded ? ", and the coordinator's gripd processes hold them all.\n" : ".\n";
  out += "# A pod has no field for the limit: the container runtime sets it (often 1048576), and the rig\n";
  out += "# reads it at start to split the streams.\n";

  out += "---\n";
  out += "# Agents find the coordinator by this name. Headless: its name resolves to the pod's own address,\n";
  out += "# so every port the coordinator opens (its gripd processes too) is reachable, and the address is\n";
  out += "# published before the pod is ready, as agents may start first.\n";
  out +=
      "apiVersion: v1\nkind: Service\nmetadata:\n  name: rig-coordinator\n  labels:\n" + labels("coordinator", "    ");
  out += "spec:\n  clusterIP: None\n  publishNotReadyAddresses: true\n  selector:\n" + labels("coordinator", "    ");
  out += "  ports:\n  - name: control\n    port: " + port + "\n";

  out += "---\n";
  out += "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: rig-coordinator\n  labels:\n" +
         labels("coordinator", "    ");
  out += "spec:\n  backoffLimit: 0\n  template:\n    metadata:\n      labels:\n" + labels("coordinator", "        ");
  out += "    spec:\n      restartPolicy: Never\n      containers:\n      - name: coordinator\n";
  out += "        image: " + image + "\n        command:\n" + yamlList(coordinatorCommand(request), "        ");
  out += "        ports:\n        - name: control\n          containerPort: " + port + "\n";
  out += resources(2, request.embedded ? mebibytes(request.streams, gripdKiBPerStream) : baseMiB, "        ");
  out += "        # report.json and latency.png; put a PersistentVolumeClaim here to keep them after the pod.\n";
  out += "        volumeMounts:\n        - name: report\n          mountPath: /report\n";
  out += "      volumes:\n      - name: report\n        emptyDir: {}\n";

  out += "---\n";
  out += "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: rig-agents\n  labels:\n" + labels("agent", "    ");
  out += "spec:\n  completionMode: Indexed\n  completions: " + agents + "\n  parallelism: " + agents + "\n";
  out += "  # An agent that fails is not started again: the coordinator has failed the run naming it.\n";
  out += "  backoffLimit: 0\n";
  out += "  template:\n    metadata:\n      labels:\n" + labels("agent", "        ");
  out += "    spec:\n      restartPolicy: Never\n";
  out += "      topologySpreadConstraints:\n      - maxSkew: 1\n        topologyKey: kubernetes.io/hostname\n";
  out += "        whenUnsatisfiable: DoNotSchedule\n        labelSelector:\n          matchLabels:\n" +
         labels("agent", "            ");
  out += "      containers:\n      - name: agent\n        image: " + image + "\n";
  out += "        # The Job sets it too; stated here so that the command below may use it. The agent takes\n";
  out += "        # the pod's index as its own, so that the report's agents are the Job's pods.\n";
  out += "        env:\n        - name: JOB_COMPLETION_INDEX\n          valueFrom:\n            fieldRef:\n";
  out += "              fieldPath: metadata.annotations['batch.kubernetes.io/job-completion-index']\n";
  out +=
      "        command:\n" + yamlList({"/usr/local/bin/rig", "agent", "--coordinator", "http://rig-coordinator:" + port,
                                       "--name", "agent-$(JOB_COMPLETION_INDEX)", "--index", "$(JOB_COMPLETION_INDEX)"},
                                      "        ");
  out += resources(1, mebibytes(perAgent, agentKiBPerStream), "        ");
  return out;
}

std::string swarmCommands(const ManifestRequest& request) {
  const std::string port = std::to_string(request.port);
  const std::string agents = std::to_string(request.agents);
  const std::string image = shellWord(request.image);
  std::string coordinator;
  for (const std::string& word : coordinatorCommand(request)) coordinator += " " + shellWord(word);
  std::string out;
  out += "#!/bin/sh\n";
  out += "# The rig on a Docker swarm: a coordinator and " + agents + " agents. Run on a manager node, with\n";
  out += "# the image " + request.image + " on every node (from a registry, or docker save | docker load).\n";
  out += "# Open files: each agent holds about " + std::to_string(streamsPerAgent(request)) +
         " streams, one open file each, in client processes of\n";
  out += "# at most the hard limit less 1,000 streams each; a task inherits the daemon's limit, which the rig\n";
  out += "# reads at start. The report lands in ./rig-report; the exit status is the rig's.\n";
  out += "set -eu\n";
  out += "# The coordinator shares this node's network, so agents reach it at the node's swarm address.\n";
  out += "address=$(docker info --format '{{.Swarm.NodeAddr}}')\n";
  out += "mkdir -p rig-report\n";
  out += "# However the script ends, the coordinator and the agents go with it.\n";
  out += "trap 'docker service rm rig-agents >/dev/null 2>&1; docker rm -f rig-coordinator >/dev/null 2>&1' EXIT\n";
  out += "trap 'exit 1' INT TERM HUP\n";
  out +=
      "docker run --detach --name rig-coordinator --network host --user \"$(id -u):$(id -g)\" \\\n"
      "  --volume \"$PWD/rig-report:/report\" " +
      image + coordinator + " >/dev/null\n";
  out += "# Each agent's name is its container's host name, the task's own ID (as docker service ps lists it).\n";
  out += "docker service create --detach --quiet --name rig-agents --mode replicated-job --replicas " + agents +
         " --max-concurrent " + agents + " --restart-condition none --network host --placement-pref spread=node.id" +
         " --hostname 'agent-{{.Task.ID}}' " + image +
         " /usr/local/bin/rig agent --coordinator \"http://$address:" + port + "\" >/dev/null\n";
  out += "status=$(docker wait rig-coordinator)\n";
  out += "docker logs rig-coordinator\n";
  out += "# The agents end once the coordinator has their last reports; each must end well.\n";
  out += "tasks() { docker service ps rig-agents --format '{{.Name}} on {{.Node}}: {{.CurrentState}} {{.Error}}'; }\n";
  out += "for _ in $(seq 60); do tasks | grep -Eqv ': (Complete|Failed|Rejected|Shutdown)' || break; sleep 1; done\n";
  out += "tasks | sed 's/^/agent task /'\n";
  out += "if tasks | grep -qv ': Complete' && [ \"$status\" -eq 0 ]; then status=1; fi\n";
  out += "exit \"$status\"\n";
  return out;
}

int manifestMain(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::cerr << usageText;
      return 0;
    }
  }
  auto [request, error] = readManifestRequest(args);
  if (error) {
    std::cerr << "rig manifest: " << error.text() << "\n" << usageText;
    return 2;
  }
  std::cout << (request.engine == "kubernetes" ? kubernetesManifest(request) : swarmCommands(request));
  return 0;
}

}  // namespace rig
