#!/usr/bin/env bash
# Runs a test binary against a real Secret Service: a private session bus with
# gnome-keyring-daemon on it, in a fresh HOME (QUORVEL_KEYRING_MODE=keyring); then its
# KeychainNoService.* tests on a bare bus that cannot start one (QUORVEL_KEYRING_MODE=absent).
# Without gnome-keyring-daemon the tests report themselves skipped (QUORVEL_KEYRING_MODE=missing).
set -euo pipefail

binary="$1"
shift || true

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-keychain.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if ! command -v gnome-keyring-daemon >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "keychain tests: gnome-keyring-daemon or dbus-run-session is not installed (scripts/setup installs them)"
  exec env QUORVEL_KEYRING_MODE=missing "$binary" "$@"
fi

# Each session gets its own HOME and runtime folder so no real keyring is ever touched.
session_env() {
  local name="$1"
  mkdir -p "$work/$name/home" "$work/$name/run"
  chmod 700 "$work/$name/run"
  echo "HOME=$work/$name/home XDG_RUNTIME_DIR=$work/$name/run XDG_DATA_HOME=$work/$name/home/.local/share"
}

# A session bus with the daemon started and its login keyring unlocked.
status=0
env $(session_env keyring) dbus-run-session -- bash -c '
  echo -n test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  # The daemon takes its bus name a moment later; a call before then would have the bus start
  # another daemon in the real home. NameHasOwner asks without starting anything.
  for _ in $(seq 500); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.02
  done
  exec env QUORVEL_KEYRING_MODE=keyring "$0" --gtest_filter="-KeychainNoService.*" "$@"
' "$binary" "$@" || status=$?

# A bare bus: no service folders, so nothing answers for the Secret Service and nothing can be
# started on demand until the test starts the daemon itself.
cat >"$work/bare.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
env $(session_env bare) dbus-run-session --config-file="$work/bare.conf" -- \
  env QUORVEL_KEYRING_MODE=absent "$binary" --gtest_filter="KeychainNoService.*" "$@" || status=$?

exit "$status"
