#!/usr/bin/env bash
# Starts and stops the keyring daemon on the current private session bus; used
# by with-keyring.sh and, for restarts, by the tests it runs. Daemon PIDs are
# recorded in $QV_KEYRING_STATE so that with-keyring.sh can stop them.
set -euo pipefail
: "${QV_KEYRING_STATE:?run under with-keyring.sh}"
: "${DBUS_SESSION_BUS_ADDRESS:?run under with-keyring.sh}"

# The PID of whoever owns the secrets name on our bus, or nothing.
daemon_pid() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '{print $2}'
}

record() {
  local pid="" i
  # The daemon takes the name a moment after --daemonize has returned.
  for i in $(seq 200); do
    pid=$(daemon_pid || true)
    [ -n "$pid" ] && break
    sleep 0.025
  done
  if [ -z "$pid" ]; then
    echo "keyring-daemon.sh: the keyring daemon did not come up" >&2
    exit 1
  fi
  echo "daemon $pid" >>"$QV_KEYRING_STATE"
}

stop() {
  local pid i
  pid=$(daemon_pid || true)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "${1:-}" in
  start-unlocked)
    # A non-empty line on stdin creates (or unlocks) the login collection.
    printf '%s\n' "${QV_KEYRING_PASSWORD:-ci-password}" |
      gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
    record
    ;;
  start-bare)
    gnome-keyring-daemon --components=secrets --daemonize </dev/null >/dev/null 2>&1
    record
    ;;
  stop) stop ;;
  restart)
    stop
    printf '%s\n' "${QV_KEYRING_PASSWORD:-ci-password}" |
      gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
    record
    ;;
  *) echo "usage: $0 start-unlocked|start-bare|stop|restart" >&2; exit 2 ;;
esac
