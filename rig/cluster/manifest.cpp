/*
 * Turns one command line into a deployable description of a whole run: YAML text for Kubernetes or
 * a shell script for a Docker swarm. Arguments are read and checked into a ManifestRequest, which
 * also receives the plan and the capacity figures; after that the request is only read, and both
 * printers build their text from it by string concatenation. Small helpers hold the values that
 * must agree in several places, such as the port, the labels, the deadline and the coordinator's
 * command. The printers therefore expect a request that was read without error, and the Kubernetes
 * one also needs its token set first.
 */
#include "rig/cluster/manifest.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <iostream>
#include <string_view>

#include "platform/core/options.hpp"
#include "rig/cluster/token.hpp"
#include "rig/settings/command_line.hpp"

namespace rig {

namespace {

// The 600 s and the IfNotPresent named here are typed in by hand, so they change together with
// defaultServeReportSeconds and the initial value of ManifestRequest's pullPolicy.
constexpr std::string_view usageText =
    "usage: rig manifest kubernetes|swarm --agents N --image IMAGE [--pull-policy POLICY]\n"
    "                    [the coordinator's rig options]\n"
    "  kubernetes: prints YAML for kubectl apply (a coordinator Job behind a headless Service, the agents\n"
    "              as an Indexed Job spread over nodes), for namespaces that enforce the restricted pod\n"
    "              security profile\n"
    "  swarm:      prints a shell script to run on a swarm manager (the coordinator in a container there,\n"
    "              the agents as a replicated-job service spread over nodes)\n"
    "  --agents N            agents, one a pod or task (required)\n"
    "  --image IMAGE         the image holding the rig's programs, built from deploy/Dockerfile (required)\n"
    "  --pull-policy POLICY  Kubernetes' imagePullPolicy: IfNotPresent (default), Always or Never\n"
    "  every other option is the coordinator's, as `rig --help` lists them, checked as the coordinator\n"
    "  checks them (--listen sets its port, --agent-wait how long the agents try to join, and on\n"
    "  Kubernetes --serve-report how long the report may be fetched: 600 s unless given)\n";

// Agents may start before the coordinator is pulled and started: they try
// to join for this long beyond the coordinator's own wait for them.
constexpr std::int64_t coordinatorStartSeconds = 300;

// A finished run's pods stay at least this long, for their logs.
constexpr std::int64_t keepAtLeastSeconds = 600;

// The user of deploy/Dockerfile's image.
constexpr std::string_view imageUser = "10001";

// A YAML double-quoted scalar: JSON's string syntax is a subset of it.
std::string yamlString(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// A word for sh, kept whole whatever it holds.
std::string shellWord(std::string_view text) {
  std::string word = "'";
  // Within single quotes sh treats every character literally except the quote itself, so each
  // quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty
  // text gives '', which still counts as one argument.
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Everything that names the control port takes it from here, so the Service, the container port,
// the agents' URL and the port-forward hint cannot drift apart. It reads the parsed settings, so
// it is meaningful only once readManifestRequest has stored them.
int portOf(const ManifestRequest& request) { return splitHostPort(request.settings.listen).first.port; }

// An explicit --serve-report wins even when it is zero: on Kubernetes no option gives 600, while
// --serve-report 0 gives 0 and the printer then says that the report goes with the pod. A swarm
// keeps what the settings say, because its script copies the report out of the container.
std::int64_t serveSeconds(const ManifestRequest& request) {
  return request.engine == "kubernetes" && !request.serveReportGiven ? defaultServeReportSeconds
                                                                     : request.settings.serveReportSeconds;
}

// Shell lines for fetching the report, each behind the prefix so that they can sit in the YAML as
// comments. The port-forward ends in & because it must keep running while the later lines use it,
// and the token is decoded because kubectl returns a Secret's data in base64.
std::string fetchLines(const ManifestRequest& request, std::string_view prefix) {
  const std::string port = std::to_string(portOf(request));
  return std::string(prefix) + "kubectl port-forward job/rig-coordinator " + port + ":" + port + " &\n" +
         std::string(prefix) + "token=$(kubectl get secret rig-token -o jsonpath='{.data.token}' | base64 -d)\n" +
         std::string(prefix) + "curl -fo rig-report.tar -H \"Authorization: Bearer $token\" http://localhost:" + port +
         "/report.tar && tar -xf rig-report.tar\n";
}

// Both containers take the run token from the Secret as RIG_TOKEN.
std::string tokenEnvironment(bool first) {
  // The env key may appear just once in a container. The coordinator has no other variables, so it
  // passes true to open the list; the agents have already opened it for JOB_COMPLETION_INDEX and
  // pass false to append one more entry.
  return std::string(first ? "        env:\n" : "") + "        - name: " + cluster::tokenVariable +
         "\n          valueFrom:\n            secretKeyRef:\n              name: rig-token\n              key: token\n";
}

// The coordinator's words: what the manifest sets unless the user did, then
// the user's own.
std::vector<std::string> coordinatorCommand(const ManifestRequest& request) {
  std::vector<std::string> command = {"/usr/local/bin/rig", "--agents", std::to_string(request.agents)};
  if (!request.listenGiven) command.insert(command.end(), {"--listen", "0.0.0.0:" + std::to_string(portOf(request))});
  if (!request.reportGiven) command.insert(command.end(), {"--report", "/report"});
  if (request.engine == "kubernetes") {
    std::int64_t serve = serveSeconds(request);
    if (!request.serveReportGiven) command.insert(command.end(), {"--serve-report", std::to_string(serve)});
    // The hint has to name the port and the time that this manifest really uses, so it is built
    // here rather than left to the rig. Kubernetes substitutes $(NAME) in a command but not
    // $TOKEN, so the variable reaches the reader as written. A swarm's hint is added by
    // swarmCommands, since its directory name exists only when the script runs.
    if (request.settings.reportShownAs.empty()) {
      const std::string port = std::to_string(portOf(request));
      command.insert(
          command.end(),
          {"--report-shown-as",
           serve > 0 ? "in the pod's /report; fetch it within " + std::to_string(serve) +
                           " s: kubectl port-forward job/rig-coordinator " + port + ":" + port +
                           " & curl -fo rig-report.tar -H \"Authorization: Bearer $TOKEN\" http://localhost:" + port +
                           "/report.tar (TOKEN: the rig-token Secret's token)"
                     : "in the pod's /report, gone with the pod (--serve-report 0)"});
    }
  }
  command.insert(command.end(), request.rigOptions.begin(), request.rigOptions.end());
  return command;
}

// The part of the agents' command that both engines share; each printer appends its own way of
// naming agents or finding the token. The join wait is the coordinator's wait plus the start
// allowance: an --agent-wait of 60 gives 60 + 300 = 360 seconds. The URL may hold a shell
// variable, which the swarm printer takes care to leave expandable.
std::vector<std::string> agentCommand(const ManifestRequest& request, const std::string& coordinatorUrl) {
  return {"/usr/local/bin/rig", "agent",
          "--coordinator",      coordinatorUrl,
          "--join-wait",        std::to_string(request.settings.agentWaitSeconds + coordinatorStartSeconds)};
}

// Every item is quoted, numbers included: a bare 3 would be read as a YAML integer, and Kubernetes
// accepts only strings in a container's command.
std::string yamlList(const std::vector<std::string>& items, std::string_view indent) {
  std::string out;
  for (const std::string& item : items) out += std::string(indent) + "- " + yamlString(item) + "\n";
  return out;
}

// The same pair serves as metadata and as selector. The Service finds the coordinator's pod, and
// the spread constraint counts the agents' pods, by matching these labels, so a change has to
// reach both uses, which it does when it is made here.
std::string labels(std::string_view component, std::string_view indent) {
  return std::string(indent) + "app.kubernetes.io/name: rig\n" + std::string(indent) +
         "app.kubernetes.io/component: " + std::string(component) + "\n";
}

// Memory is requested and limited separately, while disk gets one figure for both. The CPU is
// requested without a limit, so a pod may use idle processor time beyond its request instead of
// being throttled. The indent must be that of the container's other keys.
std::string resources(int cpu, const PodSize& size, std::string_view indent) {
  std::string i(indent);
  std::string storage = std::to_string(size.storageMiB) + "Mi";
  return i + "resources:\n" + i + "  requests:\n" + i + "    cpu: \"" + std::to_string(cpu) + "\"\n" + i +
         "    memory: " + std::to_string(size.memoryRequestMiB) + "Mi\n" + i + "    ephemeral-storage: " + storage +
         "\n" + i + "  limits:\n" + i + "    memory: " + std::to_string(size.memoryLimitMiB) + "Mi\n" + i +
         "    ephemeral-storage: " + storage + "\n";
}

// The restricted pod security profile: no root, no privilege escalation, no
// capabilities, the runtime's seccomp profile; the root file system read-only
// beside the volumes the rig writes to.
std::string podSecurity() {
  // These settings belong to the pod, hence the six spaces, and containerSecurity adds those that
  // exist only on a container; the profile needs both. The fsGroup gives the emptyDir volumes to
  // the image's group, without which a user other than root might be unable to write to them.
  std::string user(imageUser);
  return "      securityContext:\n        runAsNonRoot: true\n        runAsUser: " + user +
         "\n        runAsGroup: " + user + "\n        fsGroup: " + user +
         "\n        seccompProfile:\n          type: RuntimeDefault\n";
}

// With a read-only root, a program can write only to mounted volumes. Each container that uses
// this therefore mounts /tmp, and the coordinator /report as well; a new output path would need a
// volume too.
std::string containerSecurity() {
  return "        securityContext:\n          allowPrivilegeEscalation: false\n          readOnlyRootFilesystem: true\n"
         "          capabilities:\n            drop: [\"ALL\"]\n";
}

// Kubernetes evicts a pod whose volume grows past sizeLimit, so the size comes from the capacity
// figures. The volume lives as long as its pod, which is why the report has to be fetched before
// the pod goes.
std::string emptyDir(std::string_view name, std::int64_t mib) {
  return "      - name: " + std::string(name) + "\n        emptyDir:\n          sizeLimit: " + std::to_string(mib) +
         "Mi\n";
}

// Both Jobs take their times from here, so the agents are not cut off before the coordinator's
// deadline merely by a shorter one of their own. With runSeconds at 120 the deadline is 420 s and
// the finished Job stays 600 s; with runSeconds at 900 both are 1200 s.
std::string jobTimes(const ManifestRequest& request, std::string_view why) {
  std::int64_t run = request.capacity.runSeconds + coordinatorStartSeconds;
  return "  # " + std::string(why) + "\n  activeDeadlineSeconds: " + std::to_string(run) +
         "\n  ttlSecondsAfterFinished: " + std::to_string(std::max(run, keepAtLeastSeconds)) + "\n";
}

// The open-file limit of one container: no engine field on Kubernetes, an
// option of docker's.
std::string fileNote(const ManifestRequest& request, std::string_view comment) {
  // The prefix starts both lines, since the note spans two and each must remain a comment in the
  // YAML or the script. The stream count per process is the open-file figure less 1,000, so a
  // limit of 31,000 is described as up to 30,000 streams.
  std::string c(comment);
  return c + "Open files: each agent holds up to " + std::to_string(request.capacity.streamsPerAgent) +
         " streams, one open file each, in processes of\n" + c + "up to " +
         std::to_string(request.capacity.agent.openFiles - 1'000) + " streams; the container's open-file limit (" +
         "`ulimit -Hn`) must be at least " + std::to_string(request.capacity.agent.openFiles) + ".\n";
}

}  // namespace

// Works in two passes: the first picks out the manifest's own options and keeps the rest word for
// word, the second has the coordinator's parser judge those. On an error the returned request is
// only partly filled and must not be printed from. The settings, plan and capacity are filled last
// and in that order, each from the one before.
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
    // One dash works as well as two, so -agents and --agents are the same option. The name is a
    // view into the argument, which outlives it.
    std::string_view name = std::string_view(arg).substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    // Only the first equals sign splits, so a value may contain others: --name=a=b gives the value
    // a=b. Without one, the next argument is the value even if it begins with a dash.
    bool joined = name.find('=') != std::string_view::npos;
    if (joined) {
      value = std::string(name.substr(name.find('=') + 1));
      name = name.substr(0, name.find('='));
    } else if (i + 1 < args.size()) {
      value = args[i + 1];
    } else {
      return {request, platform::Error("option --" + std::string(name) + " needs a value")};
    }
    // How many arguments this option took. For --streams 9000 at index 5 it is 2, so indexes 5 and
    // 6 are copied below and the loop goes on at 7; for --streams=9000 it is 1.
    std::size_t used = joined ? 1 : 2;
    if (name == "agents") {
      auto [n, error] = platform::parseInteger(value);
      // Zero is refused here, which lets a count of zero after the loop mean that --agents was
      // never given. An option given twice keeps its last value.
      if (error || n < 1 || n > 1000) return {request, platform::Error("--agents must be from 1 to 1000")};
      request.agents = n;
    } else if (name == "image") {
      if (value.empty()) return {request, platform::Error("--image must name an image")};
      request.image = value;
    } else if (name == "pull-policy") {
      if (value != "IfNotPresent" && value != "Always" && value != "Never") {
        return {request, platform::Error("--pull-policy must be IfNotPresent, Always or Never")};
      }
      request.pullPolicy = value;
    } else {
      // The flags tell an option the user gave from a default that happens to have the same value;
      // coordinatorCommand needs that to decide what to add. Once set, a flag stays set through
      // the remaining options.
      request.listenGiven = request.listenGiven || name == "listen";
      request.reportGiven = request.reportGiven || name == "report";
      request.serveReportGiven = request.serveReportGiven || name == "serve-report";
      request.rigOptions.insert(request.rigOptions.end(), args.begin() + i, args.begin() + i + used);
    }
    i += used - 1;
  }
  if (request.agents == 0) return {request, platform::Error("--agents N is required")};
  if (request.image.empty()) {
    return {request, platform::Error("--image IMAGE is required: the image built from deploy/Dockerfile, as the "
                                     "nodes pull it (REGISTRY/rig:TAG)")};
  }

  // The coordinator's own check, as it will make it in its container.
  std::vector<std::string> coordinator = {"--agents", std::to_string(request.agents)};
  // The agents' count goes first and the user's words follow in their own order, as in
  // coordinatorCommand, so the parser meets them in the same sequence in both places.
  coordinator.insert(coordinator.end(), request.rigOptions.begin(), request.rigOptions.end());
  ParsedSettings parsed =
      parseSettings("rig", coordinator, streamsPerProcessFor(containerFileLimit, defaultEphemeralPorts));
  if (parsed.help) return {request, platform::Error("--help is not an option for the coordinator here")};
  if (!parsed.diagnostics.empty()) {
    // Only the first line is kept, because manifestMain prints the manifest's own usage after the
    // error. Without a line break, find returns npos and the whole text is taken.
    std::string first = parsed.diagnostics.substr(0, parsed.diagnostics.find('\n'));
    return {request, platform::Error(first)};
  }
  if (parsed.error) return {request, parsed.error};
  request.settings = parsed.settings;
  // This must happen before the plan is made: the split into processes, and with it the open files
  // and the memory asked for, follows from this number. A nonzero value is left alone.
  if (request.settings.streamsPerProcess == 0) {
    request.settings.streamsPerProcess = streamsPerProcessFor(containerFileLimit, defaultEphemeralPorts);
  }
  // The coordinator will be started with this time, so the settings must hold it before capacityOf
  // works out the run's length. Otherwise the figures would describe a run without the default
  // serving time.
  if (request.engine == "kubernetes" && !request.serveReportGiven) {
    request.settings.serveReportSeconds = defaultServeReportSeconds;
  }
  request.plan = makePlan(request.settings).first;
  request.capacity = capacityOf(request.settings, request.plan);
  // A warning does not stop the manifest. The bound is exclusive: 999 streams an agent warns,
  // 1,000 does not.
  if (request.capacity.streamsPerAgent < 1'000) {
    request.warnings.push_back(
        "warning: " + std::to_string(request.capacity.streamsPerAgent) + " streams an agent (--streams " +
        std::to_string(request.settings.streams) + " over " + std::to_string(request.agents) +
        " agents): an agent holds tens of thousands; fewer than 1,000 each measures the agents' start more than the "
        "intermediary");
  }
  return {request, {}};
}

// Writes four YAML documents, separated by ---, after a comment header: the Secret, the Service,
// the coordinator's Job and the agents' Job. They refer to each other by name, so rig-token,
// rig-coordinator and rig-agents must be spelled alike in the documents, the commands and the
// header's hints. Indentation is part of the meaning: each helper is given, or already contains,
// the depth at which its lines belong.
std::string kubernetesManifest(const ManifestRequest& request) {
  const std::string port = std::to_string(portOf(request));
  const std::string agents = std::to_string(request.agents);
  const std::string image = yamlString(request.image);
  const Capacity& c = request.capacity;
  const std::int64_t serve = serveSeconds(request);
  std::string out;
  out += "# The rig on Kubernetes: a coordinator and " + agents + " agents.\n";
  out += "#   kubectl apply -f rig.yaml\n";
  out += "#   kubectl logs -f job/rig-coordinator    (the summary; the Job fails when the run does)\n";
  if (serve > 0) {
    out += "# The report (report.json, report.html, the logs) for " + std::to_string(serve) +
           " s after the run, while the summary's last line waits:\n";
    out += fetchLines(request, "#   ");
  } else {
    out += "# The report stays in the coordinator's pod and goes with it (--serve-report 0).\n";
  }
  // The same sum and maximum as in jobTimes, so that the time promised to the reader is the one
  // set in ttlSecondsAfterFinished; the two change together.
  out += "#   kubectl delete -f rig.yaml             (before the next run; the Jobs go by themselves " +
         std::to_string(std::max(c.runSeconds + coordinatorStartSeconds, keepAtLeastSeconds)) + " s after they end)\n";
  out += "# Memory and disk from the model of docs/cluster-capacity.md; the pods run as the image's user " +
         std::string(imageUser) + "\n";
  out += "# and meet the restricted pod security profile.\n";
  out += fileNote(request, "# ");
  out += "# A pod has no field for it: the container runtime sets it (often 1048576), and the rig reads it.\n";

  out += "---\n";
  out += "# The run token: only requests signed with it reach the coordinator. New with each manifest printed;\n";
  out += "# to use one of your own, create the Secret rig-token (key token) and drop this document.\n";
  // The token goes under stringData, which takes plain text and leaves the base64 encoding to the
  // API server; under data it would have to be encoded here.
  out += "apiVersion: v1\nkind: Secret\nmetadata:\n  name: rig-token\n  labels:\n" + labels("coordinator", "    ");
  out += "type: Opaque\nstringData:\n  token: " + yamlString(request.token) + "\n";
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
  // With no retries, one failed pod fails the Job. A second coordinator would start a new run,
  // without the agents that belonged to the first.
  out += "spec:\n  backoffLimit: 0\n";
  out += jobTimes(request,
                  "Its pull and start, the agents' wait, the opening, the publishing, the drain, the stops "
                  "and the report's serving, at most.");
  out += "  template:\n    metadata:\n      labels:\n" + labels("coordinator", "        ");
  out += "    spec:\n      restartPolicy: Never\n" + podSecurity() + "      containers:\n      - name: coordinator\n";
  out += "        image: " + image + "\n        imagePullPolicy: " + request.pullPolicy + "\n";
  out += "        command:\n" + yamlList(coordinatorCommand(request), "        ");
  out += "        ports:\n        - name: control\n          containerPort: " + port + "\n";
  out += tokenEnvironment(true);
  out += resources(2, c.coordinator, "        ");
  out += containerSecurity();
  // These mount names must match the volumes listed after the containers. The /report path is also
  // the default that coordinatorCommand passes as --report.
  out += "        volumeMounts:\n        - name: report\n          mountPath: /report\n";
  out += "        - name: tmp\n          mountPath: /tmp\n";
  out += "      volumes:\n" + emptyDir("report", c.coordinator.storageMiB) + emptyDir("tmp", c.coordinator.storageMiB);

  out += "---\n";
  out += "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: rig-agents\n  labels:\n" + labels("agent", "    ");
  // Completions equal parallelism, so all agents may run at once rather than in turns, which a run
  // needing all of them to join depends on. Indexed mode numbers the pods from 0 to N - 1.
  out += "spec:\n  completionMode: Indexed\n  completions: " + agents + "\n  parallelism: " + agents + "\n";
  out += "  # An agent that fails is not started again: the coordinator has failed the run naming it.\n";
  out += "  backoffLimit: 0\n";
  out += jobTimes(request, "As long as the coordinator's run.");
  out += "  template:\n    metadata:\n      labels:\n" + labels("agent", "        ");
  out += "    spec:\n      restartPolicy: Never\n" + podSecurity();
  // A skew of 1 keeps the nodes within one agent of each other: five agents on three eligible
  // nodes become 2, 2 and 1. DoNotSchedule leaves a pod pending rather than break that.
  out += "      topologySpreadConstraints:\n      - maxSkew: 1\n        topologyKey: kubernetes.io/hostname\n";
  out += "        whenUnsatisfiable: DoNotSchedule\n        labelSelector:\n          matchLabels:\n" +
         labels("agent", "            ");
  out += "      containers:\n      - name: agent\n        image: " + image +
         "\n        imagePullPolicy: " + request.pullPolicy + "\n";
  out += "        # The Job sets it too; stated here so that the command below may use it. The agent takes\n";
  out += "        # the pod's index as its own, so that the report's agents are the Job's pods.\n";
  out += "        env:\n        - name: JOB_COMPLETION_INDEX\n          valueFrom:\n            fieldRef:\n";
  out += "              fieldPath: metadata.annotations['batch.kubernetes.io/job-completion-index']\n";
  out += tokenEnvironment(false);
  std::vector<std::string> agent = agentCommand(request, "http://rig-coordinator:" + port);
  // The Service's name resolves once the coordinator's pod has an address,
  // which may come after the agents start.
  agent.insert(agent.end(), {"--name", "agent-$(JOB_COMPLETION_INDEX)", "--index", "$(JOB_COMPLETION_INDEX)",
                             "--retry-unknown-host", "on"});
  out += "        command:\n" + yamlList(agent, "        ");
  out += resources(1, c.agent, "        ");
  out += containerSecurity();
  out += "        # The clients' logs.\n        volumeMounts:\n        - name: tmp\n          mountPath: /tmp\n";
  out += "      volumes:\n" + emptyDir("tmp", c.agent.storageMiB);
  return out;
}

// Builds a script that does its work when run, so values known only then, such as the node's
// address, stay shell variables, while values from the request are written in. The script makes
// its own token, and the request's token is not used. Its order matters: address, names and secret
// first, then the cleanup traps, then the coordinator, the agents, the wait and the exit status.
std::string swarmCommands(const ManifestRequest& request) {
  const std::string port = std::to_string(portOf(request));
  const std::string agents = std::to_string(request.agents);
  const std::string image = shellWord(request.image);
  const Capacity& c = request.capacity;
  std::string coordinator;
  for (const std::string& word : coordinatorCommand(request)) coordinator += " " + shellWord(word);
  // This word is double-quoted and bypasses shellWord because $PWD and $report must expand when
  // the script runs. The script therefore has to assign report before the docker run line that
  // uses it.
  if (request.settings.reportShownAs.empty()) coordinator += " --report-shown-as \"in $PWD/$report\"";
  std::string agent;
  std::vector<std::string> agentWords = agentCommand(request, "http://$address:" + port);
  agentWords.insert(agentWords.end(), {"--token-file", "/run/secrets/rig-token"});
  for (const std::string& word : agentWords) {
    // Single quotes would send the text $address to the agents. A word with a dollar sign is
    // therefore put in double quotes for the shell to expand, and the others stay literal.
    agent += " " + (word.find('$') == std::string::npos ? shellWord(word) : "\"" + word + "\"");
  }
  // Docker's nofile option takes the soft and the hard limit as soft:hard; both get the same
  // figure, so a process need not raise its own limit.
  const std::string files = std::to_string(c.agent.openFiles) + ":" + std::to_string(c.agent.openFiles);
  const std::string coordinatorFiles =
      std::to_string(c.coordinator.openFiles) + ":" + std::to_string(c.coordinator.openFiles);
  std::string out;
  out += "#!/bin/sh\n";
  out += "# The rig on a Docker swarm: a coordinator and " + agents + " agents. Run on a manager node, with\n";
  out += "# the image " + request.image + " on every node (from a registry, or docker save | docker load).\n";
  out += fileNote(request, "# ");
  out += "# Memory from the model of docs/cluster-capacity.md. The report is copied to ./rig-report-TIME when the\n";
  out += "# coordinator ends; Ctrl-C stops the run as the rig stops it, with its report. The exit status is the\n";
  out += "# rig's.\n";
  // From here an unset variable or an unguarded failing command ends the script. That is why the
  // cleanup commands end in || true: one missing container must not keep the others from being
  // removed.
  out += "set -eu\n";
  out += "# The coordinator shares this node's network, so agents reach it at the node's swarm address.\n";
  out += "address=$(docker info --format '{{.Swarm.NodeAddr}}')\n";
  out += "report=rig-report-$(date +%Y%m%d-%H%M%S)\n";
  out += "# The run token: only requests signed with it reach the coordinator. New with each run: the\n";
  out += "# coordinator takes it from its environment, the agents from a swarm secret.\n";
  out += "RIG_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \\n')\n";
  out += "export RIG_TOKEN\n";
  out += "secret=rig-token-$(date +%s)-$$\n";
  out += "printf %s \"$RIG_TOKEN\" | docker secret create \"$secret\" - >/dev/null\n";
  out += "# However the script ends: the coordinator stopped as the rig is (SIGINT, then time to stop its\n";
  out += "# agents and write the report), the report copied out, and only then the agents and the coordinator\n";
  out += "# removed.\n";
  out += "finish() {\n";
  // Signals are ignored first so that another Ctrl-C cannot interrupt the cleanup. The copy must
  // come before docker rm, which deletes the container together with its files.
  out += "  trap '' INT TERM HUP\n";
  out += "  docker stop --time 120 rig-coordinator >/dev/null 2>&1 || true\n";
  out +=
      "  if docker cp rig-coordinator:/report \"$report\" 2>/dev/null; then echo \"report copied to "
      "$PWD/$report\"; fi\n";
  out += "  docker service rm rig-agents >/dev/null 2>&1 || true\n";
  out += "  docker secret rm \"$secret\" >/dev/null 2>&1 || true\n";
  out += "  # A finished job's containers stay on their nodes (docker 20.10): this node's go here.\n";
  out +=
      "  docker ps -aq --filter label=com.docker.swarm.service.name=rig-agents | xargs -r docker rm -f >/dev/null "
      "2>&1 || true\n";
  out += "  docker rm -f rig-coordinator >/dev/null 2>&1 || true\n";
  out += "}\n";
  // The exit trap is set before either container is started, so a failure in docker run or docker
  // service create also goes through finish.
  out += "trap finish EXIT\n";
  out +=
      "trap 'trap \"\" INT TERM HUP; echo \"stopping the run (up to 120 s for its report)\";"
      " docker stop --time 120 rig-coordinator >/dev/null 2>&1 || true' INT TERM HUP\n";
  // The container is started without --rm, because its exit code and its report are read after it
  // has stopped. SIGINT as stop signal makes docker stop act like Ctrl-C on the rig. The name
  // RIG_TOKEN without a value makes docker take it from the exported environment, which keeps it
  // out of the command's arguments.
  out += "docker run --detach --name rig-coordinator --network host --stop-signal SIGINT --stop-timeout 120 \\\n";
  out += "  --memory " + std::to_string(c.coordinator.memoryLimitMiB) + "m --memory-reservation " +
         std::to_string(c.coordinator.memoryRequestMiB) + "m --ulimit nofile=" + coordinatorFiles +
         " --env RIG_TOKEN \\\n";
  out += "  " + image + coordinator + " >/dev/null\n";
  out += "# docker 23 and later set a task's open-file limit; before, a task inherits the daemon's.\n";
  // The variable is set to empty first because set -u would reject it unset on a docker without
  // the option. Its later use is unquoted on purpose: it must split into two words or vanish
  // altogether.
  out += "ulimit_option=\n";
  out += "if docker service create --help 2>/dev/null | grep -q -- --ulimit; then ulimit_option=\"--ulimit nofile=" +
         files + "\"; fi\n";
  out += "# Each agent's name is its container's host name, the task's own ID (as docker service ps lists it).\n";
  out += "# shellcheck disable=SC2086 # the option is one word or none\n";
  // As many tasks may run at once as there are replicas, so the whole set of agents starts
  // together. A replicated job runs its tasks to completion and does not replace finished ones as
  // a plain service would.
  out += "docker service create --detach --quiet --name rig-agents --mode replicated-job --replicas " + agents +
         " --max-concurrent " + agents + " \\\n";
  out += "  --restart-condition none --network host --placement-pref spread=node.id --no-resolve-image \\\n";
  out += "  --secret source=\"$secret\",target=rig-token \\\n";
  out += "  --reserve-cpu 1 --reserve-memory " + std::to_string(c.agent.memoryRequestMiB) + "M --limit-memory " +
         std::to_string(c.agent.memoryLimitMiB) + "M $ulimit_option \\\n";
  out += "  --hostname 'agent-{{.Task.ID}}' " + image + agent + " >/dev/null\n";
  out += "# The coordinator's output as it comes (a background job: Ctrl-C does not end it).\n";
  out += "docker logs --follow rig-coordinator &\n";
  out += "# Ctrl-C ends this wait early; the trap has stopped the coordinator by then.\n";
  out += "docker wait rig-coordinator >/dev/null 2>&1 || true\n";
  // The exit code must be read before the script exits, since finish then removes the container.
  // The wait after it lets the background docker logs print the last of the output.
  out += "status=$(docker inspect --format '{{.State.ExitCode}}' rig-coordinator)\n";
  out += "wait\n";
  out += "# The agents end once the coordinator has their last reports; each must end well.\n";
  out += "tasks() { docker service ps rig-agents --format '{{.Name}} on {{.Node}}: {{.CurrentState}} {{.Error}}'; }\n";
  // Tries up to 60 times, a second apart. grep -v succeeds while some line shows a task not yet in
  // a final state; once none does, the loop breaks.
  out += "for _ in $(seq 60); do tasks | grep -Eqv ': (Complete|Failed|Rejected|Shutdown)' || break; sleep 1; done\n";
  out += "tasks | sed 's/^/agent task /'\n";
  // An agent's failure turns a status of 0 into 1 but leaves another status as it is, so the rig's
  // own failure code is not hidden.
  out += "if tasks | grep -qv ': Complete' && [ \"$status\" -eq 0 ]; then status=1; fi\n";
  out += "exit \"$status\"\n";
  return out;
}

// Only the manifest goes to standard output; usage, warnings and errors go to standard error, so
// the output can be redirected to a file and applied. The status is 2 for bad arguments and 1 when
// no token could be made.
int manifestMain(std::span<const std::string> args) {
  // Help is looked for in every argument before anything is checked, so it works without the
  // required options.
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
  for (const std::string& warning : request.warnings) std::cerr << "rig manifest: " << warning << "\n";
  // Made after the arguments have passed, and for both engines, although just the Kubernetes
  // manifest writes it out.
  auto [token, tokenError] = cluster::makeToken();
  if (tokenError) {
    std::cerr << "rig manifest: " << tokenError.text() << "\n";
    return 1;
  }
  request.token = token;
  std::cout << (request.engine == "kubernetes" ? kubernetesManifest(request) : swarmCommands(request));
  return 0;
}

}  // namespace rig
