#!/bin/sh
# Runs a command against a private Secret Service: a D-Bus session bus of its own and an
# unlocked gnome-keyring whose files live in a fresh temporary folder, so the user's own
# keyring is never touched. With --bus-only the bus has no secret service at all.
#   run_with_keyring.sh [--bus-only] command [args...]
set -u

bus_only=0
if [ "${1:-}" = "--bus-only" ]; then
  bus_only=1
  shift
fi

# Listing the tests needs no service.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    exec "$@"
  fi
done

S=$(mktemp -d) || exit 1
BUS_PID=
cleanup() {
  if [ -n "$BUS_PID" ]; then
    kill "$BUS_PID" 2>/dev/null
  fi
  rm -rf "$S"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 700 "$S/run" && mkdir "$S/data" || exit 1
export XDG_RUNTIME_DIR="$S/run"
export XDG_DATA_HOME="$S/data"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$S/run/bus"
# Tests that point the address elsewhere for a while find the bus again here.
export HEARTHKIN_TEST_BUS="$DBUS_SESSION_BUS_ADDRESS"

if [ "$bus_only" -eq 1 ]; then
  # A bus without service files, so nothing can be activated on it.
  cat >"$S/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$DBUS_SESSION_BUS_ADDRESS</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  BUS_PID=$(dbus-daemon --config-file="$S/bus.conf" --fork --nosyslog --print-pid=1) || exit 1
else
  BUS_PID=$(dbus-daemon --session --fork --nosyslog --address="$DBUS_SESSION_BUS_ADDRESS" \
    --print-pid=1) || exit 1
  # Only --unlock with a non-empty password makes an unlocked default collection without a
  # prompt; the keyring daemon ends with its bus.
  printf '%s' hearthkin-test-keyring |
    gnome-keyring-daemon --replace --daemonize --unlock --components=secrets >/dev/null 2>&1
fi

"$@"
status=$?
exit "$status"
