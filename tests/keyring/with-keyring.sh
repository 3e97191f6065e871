#!/usr/bin/env bash
# Runs a command against a keyring daemon of its own: a private D-Bus session
# bus, a throw-away HOME, no display. The user's keyring is never touched, and
# everything started here is stopped (by PID) when the command ends.
#
# Usage: with-keyring.sh [--locked | --no-collection] command [args...]
#   (default)        the login collection exists, is the default one and is unlocked
#   --locked         the login collection exists but is locked; it holds one item,
#                    service "qv.keyring.locked", account "present"
#   --no-collection  the daemon runs without any collection
#
# The command sees QV_KEYRING_PASSWORD (the login collection's password) and
# QV_KEYRING_RESTART, a command that restarts the daemon unlocked under a running
# client.
set -euo pipefail

mode=unlocked
case "${1:-}" in
  --locked) mode=locked; shift ;;
  --no-collection) mode=none; shift ;;
esac
if [ $# -eq 0 ]; then
  echo "usage: $0 [--locked | --no-collection] command [args...]" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring.XXXXXX")
export QV_KEYRING_PASSWORD=ci-password
export QV_KEYRING_STATE="$root/pids"
: >"$QV_KEYRING_STATE"

cleanup() {
  local pid
  # The keyring daemons first (they exit with the bus anyway), then the buses.
  while read -r kind pid; do
    [ "$kind" = daemon ] && kill "$pid" 2>/dev/null || true
  done <"$QV_KEYRING_STATE"
  while read -r kind pid; do
    [ "$kind" = bus ] && kill "$pid" 2>/dev/null || true
  done <"$QV_KEYRING_STATE"
  rm -rf "$root"
}
trap cleanup EXIT

# One assignment per line: HOME must be set before the others are derived from it.
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME"
# A locked keyring with a reachable display would wait on an unlock prompt forever.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

start_bus() {  # $1: name of a fresh runtime directory
  export XDG_RUNTIME_DIR="$root/$1"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  export DBUS_SESSION_BUS_ADDRESS
  echo "bus $(sed -n 2p <<<"$out")" >>"$QV_KEYRING_STATE"
}

export QV_KEYRING_RESTART="$here/keyring-daemon.sh restart"

case "$mode" in
  unlocked)
    start_bus run
    "$here/keyring-daemon.sh" start-unlocked
    ;;
  none)
    start_bus run
    "$here/keyring-daemon.sh" start-bare
    ;;
  locked)
    # Make the collection in a first session, then open it in a second one
    # without its password: it comes up locked.
    start_bus setup
    "$here/keyring-daemon.sh" start-unlocked
    printf 'kept' | secret-tool store --label=kept service qv.keyring.locked account present
    "$here/keyring-daemon.sh" stop
    start_bus run
    "$here/keyring-daemon.sh" start-bare
    ;;
esac

set +e
"$@"
status=$?
exit $status
