#!/usr/bin/env bash
# scripts/install-packages against a stand-in apt-get that holds the package
# lists' lock for its first two updates, as another apt at work would: the
# script waits for the lock, and asks apt-get install to wait for dpkg's.
#
#   install_packages_test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_LOG"
case " $* " in
*" update "*)
  tries=$(grep -c ' update' "$FAKE_LOG")
  if [ "$tries" -le 2 ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
    exit 100
  fi
  ;;
*" install "*)
  grep -q -- "-o DPkg::Lock::Timeout=600" <<<"$*" || { echo "E: Could not get lock /var/lib/dpkg/lock-frontend" >&2; exit 100; }
  ;;
esac
FAKE
# sleep is the stand-in's too, so that the waits take no time.
printf '#!/bin/sh\n' >"$work/sleep"
chmod +x "$work/apt-get" "$work/sleep"

export FAKE_LOG=$work/log
output=$(PATH=$work:$PATH "$script" no-such-package-installed 2>&1) || {
  echo "$output"
  echo "install_packages_test: the script failed while the lock was held"
  exit 1
}
echo "$output"
[ "$(grep -c ' update' "$FAKE_LOG")" -eq 3 ] || { cat "$FAKE_LOG"; echo "install_packages_test: not three updates"; exit 1; }
[ "$(grep -c 'waiting for the package lists' <<<"$output")" -eq 2 ] ||
  { echo "install_packages_test: each wait should say so once"; exit 1; }
grep -q ' install .*no-such-package-installed' "$FAKE_LOG" || { echo "install_packages_test: nothing installed"; exit 1; }

# Any other failure of the update is not waited out.
: >"$FAKE_LOG"
printf '#!/bin/sh\necho "E: The repository is not signed." >&2\nexit 100\n' >"$work/apt-get"
if PATH=$work:$PATH "$script" no-such-package-installed >"$work/out" 2>&1; then
  echo "install_packages_test: a failed update passed"
  exit 1
fi
grep -q "not signed" "$work/out" || { cat "$work/out"; echo "install_packages_test: the reason was not shown"; exit 1; }
echo "install_packages_test: passed"
