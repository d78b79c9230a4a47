#!/usr/bin/env bash
# The Kubernetes manifests of `rig manifest` against the API schema, offline.
#
#   check.sh install DIR        npm packages pinned here, into DIR (once per lock)
#   check.sh manifests DIR RIG  RIG's manifests for a table of options pass
#   check.sh unknown DIR        a manifest with misspelt keys fails, naming each
#   check.sh restricted DIR     a pod that breaks the restricted profile fails, naming each rule
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
step=$1 dir=$2

command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "check.sh: node and npm are needed (scripts/setup installs them)" >&2; exit 1; }

# check.js finds the packages installed in DIR.
export NODE_PATH=$dir/node_modules

case $step in
install)
  mkdir -p "$dir"
  # npm ci empties node_modules first: run it only when the lock changed.
  if ! cmp -s "$here/package-lock.json" "$dir/package-lock.json" || [ ! -d "$dir/node_modules" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$dir/"
    npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error
  fi
  ;;
manifests)
  rig=$3
  cases=(
    "--agents 1 --image registry.example/rig:1"
    "--agents 4 --image registry.example/rig:1 --pull-policy Always --streams 100000 --events 10 --rate 0.5 --agent-wait 300"
    "--agents 3 --image registry.example/rig:1 --listen 0.0.0.0:9000 --intermediary gripd.example:7000 --publish http://gripd.example:7100/publish --proxy off"
    "--agents 8 --image registry.example/rig:1 --streams 200000 --duration 3600 --serve-report 0 --on-agent-loss continue"
  )
  for i in "${!cases[@]}"; do
    # shellcheck disable=SC2086 # each case is a list of words
    "$rig" manifest kubernetes ${cases[i]} >"$dir/case$i.yaml"
    echo "case$i.yaml: rig manifest kubernetes ${cases[i]}"
  done
  cd "$dir" && node "$here/check.js" case*.yaml
  ;;
unknown)
  cd "$dir"
  if node "$here/check.js" "$here/unknown-keys.yaml" >unknown.out; then
    cat unknown.out; echo "check.sh: misspelt keys passed"; exit 1
  fi
  cat unknown.out
  for key in ".spec.selektor" ".spec.template.spec.containers[0].resorces"; do
    grep -qF "unknown key $key" unknown.out || { echo "check.sh: $key not reported"; exit 1; }
  done
  ;;
restricted)
  cd "$dir"
  if node "$here/check.js" "$here/restricted-breaks.yaml" >restricted.out; then
    cat restricted.out; echo "check.sh: a pod that breaks the restricted profile passed"; exit 1
  fi
  cat restricted.out
  at=spec.template.spec
  for problem in "$at.hostNetwork shares the host's namespace" "$at.volumes[0] is of type hostPath" \
    "$at.securityContext.runAsUser is 0" \
    "$at.containers[0].securityContext.allowPrivilegeEscalation is not false" \
    "$at.containers[0] may run as root" "$at.containers[0] has no seccompProfile" \
    "$at.containers[0] does not drop ALL capabilities" "$at.containers[0].ports[0] uses hostPort 7200" \
    "$at.containers[1] is privileged" "$at.containers[1] has no seccompProfile" \
    "$at.containers[1] adds the capability NET_ADMIN" "$at.containers[1] has no imagePullPolicy"; do
    grep -qF "restricted: $problem" restricted.out || grep -qF "$problem" restricted.out ||
      { echo "check.sh: not reported: $problem"; exit 1; }
  done
  # The rules that hold are not reported.
  ! grep -qF "$at.containers[1] may run as root" restricted.out || { echo "check.sh: runAsNonRoot misread"; exit 1; }
  ;;
*)
  echo "check.sh: unknown step $step" >&2
  exit 2
  ;;
esac
