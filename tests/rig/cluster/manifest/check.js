// Checks Kubernetes manifests (YAML files, several documents each) against
// the API schema of kubernetes-models, and also fails on keys the schema does
// not know: a cluster ignores a misspelt key without a word, so a manifest
// that passes the schema alone may still lose a setting. Every pod it runs
// must meet the "restricted" Pod Security Standard, and name its pull policy.
//
//   node check.js FILE...        (exit 0: every document passes)
"use strict";
const fs = require("fs");
const yaml = require("js-yaml");

// The model class of a document's kind, found by its apiVersion ("batch/v1"
// is the module kubernetes-models/batch/v1, "v1" the core group's).
function modelOf(document) {
  let models;
  try {
    models = require(`kubernetes-models/${document.apiVersion}`);
  } catch {
    return null;
  }
  return models[document.kind] || null;
}

// A copy of the value whose objects note which keys the schema's validator
// reads, and whether it lists them all (as it does for a map such as labels).
function watched(value, path, visits) {
  if (value === null || typeof value !== "object") return value;
  const visit = { path, keys: Array.isArray(value) ? [] : Object.keys(value), read: new Set(), listed: false };
  visits.push(visit);
  const copy = Array.isArray(value)
    ? value.map((item, i) => watched(item, `${path}[${i}]`, visits))
    : Object.fromEntries(Object.entries(value).map(([key, item]) => [key, watched(item, `${path}.${key}`, visits)]));
  return new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === "string") visit.read.add(key);
      return Reflect.get(target, key, receiver);
    },
    has(target, key) {
      if (typeof key === "string") visit.read.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      visit.listed = true;
      return Reflect.ownKeys(target);
    },
  });
}

// The problems of one document: the schema's errors, then every key of an
// object the validator looked into but never asked for.
function problems(document) {
  const Model = modelOf(document);
  if (!Model) return [`unknown kind ${document.kind} of ${document.apiVersion}`];
  const visits = [];
  const found = [];
  try {
    Model.prototype.validate.call(watched(document, "", visits));
  } catch (e) {
    found.push(e.message);
  }
  for (const visit of visits) {
    // An object the validator never entered is below an unknown key, which
    // is reported already.
    if (visit.listed || visit.read.size === 0) continue;
    for (const key of visit.keys) {
      if (!visit.read.has(key)) found.push(`unknown key ${visit.path}.${key}`);
    }
  }
  return found;
}

// The pod specs a document runs: a Pod's own, or the template of a workload.
function podSpecs(document) {
  const body = document.spec || {};
  switch (document.kind) {
    case "Pod":
      return [["spec", body]];
    case "CronJob":
      return [["spec.jobTemplate.spec.template.spec", ((body.jobTemplate || {}).spec || {}).template?.spec || {}]];
    case "Job":
    case "Deployment":
    case "StatefulSet":
    case "DaemonSet":
    case "ReplicaSet":
      return [["spec.template.spec", (body.template || {}).spec || {}]];
    default:
      return [];
  }
}

// The rules of Kubernetes' "restricted" Pod Security Standard (as its
// admission enforces them, version latest): what a namespace labelled
// pod-security.kubernetes.io/enforce=restricted refuses.
const restrictedVolumes = new Set([
  "configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim", "projected", "secret",
]);
const seLinuxTypes = new Set(["", "container_t", "container_init_t", "container_kvm_t", "container_engine_t"]);
function restrictedProblems(path, podSpec) {
  const found = [];
  const pod = podSpec.securityContext || {};
  for (const key of ["hostNetwork", "hostPID", "hostIPC"]) {
    if (podSpec[key]) found.push(`restricted: ${path}.${key} shares the host's namespace`);
  }
  for (const [i, volume] of (podSpec.volumes || []).entries()) {
    const types = Object.keys(volume).filter((k) => k !== "name");
    for (const type of types) {
      if (!restrictedVolumes.has(type)) found.push(`restricted: ${path}.volumes[${i}] is of type ${type}`);
    }
  }
  for (const sysctl of pod.sysctls || []) found.push(`restricted: ${path}.securityContext.sysctls sets ${sysctl.name}`);
  if (pod.runAsUser === 0) found.push(`restricted: ${path}.securityContext.runAsUser is 0`);
  if (pod.seLinuxOptions && !seLinuxTypes.has(pod.seLinuxOptions.type || "")) {
    found.push(`restricted: ${path}.securityContext.seLinuxOptions.type ${pod.seLinuxOptions.type}`);
  }
  const lists = ["initContainers", "containers", "ephemeralContainers"];
  for (const list of lists) {
    for (const [i, container] of (podSpec[list] || []).entries()) {
      const at = `${path}.${list}[${i}]`;
      const own = container.securityContext || {};
      if (own.privileged) found.push(`restricted: ${at} is privileged`);
      if (own.allowPrivilegeEscalation !== false) {
        found.push(`restricted: ${at}.securityContext.allowPrivilegeEscalation is not false`);
      }
      const nonRoot = own.runAsNonRoot !== undefined ? own.runAsNonRoot : pod.runAsNonRoot;
      if (nonRoot !== true) found.push(`restricted: ${at} may run as root (runAsNonRoot is not true)`);
      if (own.runAsUser === 0) found.push(`restricted: ${at}.securityContext.runAsUser is 0`);
      const seccomp = (own.seccompProfile || pod.seccompProfile || {}).type;
      if (seccomp !== "RuntimeDefault" && seccomp !== "Localhost") {
        found.push(`restricted: ${at} has no seccompProfile RuntimeDefault or Localhost`);
      }
      const capabilities = own.capabilities || {};
      if (!(capabilities.drop || []).includes("ALL")) found.push(`restricted: ${at} does not drop ALL capabilities`);
      for (const added of capabilities.add || []) {
        if (added !== "NET_BIND_SERVICE") found.push(`restricted: ${at} adds the capability ${added}`);
      }
      if (own.procMount && own.procMount !== "Default") found.push(`restricted: ${at}.securityContext.procMount`);
      if (own.seLinuxOptions && !seLinuxTypes.has(own.seLinuxOptions.type || "")) {
        found.push(`restricted: ${at}.securityContext.seLinuxOptions.type ${own.seLinuxOptions.type}`);
      }
      for (const [j, port] of (container.ports || []).entries()) {
        if (port.hostPort) found.push(`restricted: ${at}.ports[${j}] uses hostPort ${port.hostPort}`);
      }
      // Not a rule of the profile, but what a run needs from a cluster with
      // several registries and nodes: a pull policy it does not guess.
      if (!container.imagePullPolicy) found.push(`${at} has no imagePullPolicy`);
    }
  }
  return found;
}

let failed = false;
for (const file of process.argv.slice(2)) {
  let documents;
  try {
    documents = yaml.loadAll(fs.readFileSync(file, "utf8"));
  } catch (e) {
    console.log(`${file}: ${e.message}`);
    failed = true;
    continue;
  }
  documents = documents.filter((d) => d !== null);
  if (documents.length === 0) {
    console.log(`${file}: no documents`);
    failed = true;
  }
  for (const document of documents) {
    const name = `${file}: ${document.kind} ${document.metadata && document.metadata.name}`;
    const found = problems(document);
    for (const [path, podSpec] of podSpecs(document)) found.push(...restrictedProblems(path, podSpec));
    for (const problem of found) console.log(`${name}: ${problem}`);
    if (found.length === 0) console.log(`${name}: ok`);
    failed = failed || found.length > 0;
  }
}
process.exit(failed ? 1 : 0);
