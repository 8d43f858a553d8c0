#!/usr/bin/env bash
# Runs the binary against a real Secret Service: a private session bus with gnome-keyring-daemon
# on it, in a fresh HOME. Without the daemon the test reports itself skipped.
set -euo pipefail

binary="$1"
shift || true

if ! command -v gnome-keyring-daemon >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "keyring tests: gnome-keyring-daemon or dbus-run-session is not installed (scripts/setup installs them)"
  exec "$binary" "$@"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-sync-keyring.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"

env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
  dbus-run-session -- bash -c '
  echo -n test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  exec env QUORVEL_KEYRING_MODE=keyring "$0" "$@"
' "$binary" "$@"
