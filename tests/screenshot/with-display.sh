#!/usr/bin/env bash
# Runs a screenshot check program on a display of its own: a throw-away HOME, an unlocked keyring, Xvfb and
# openbox. Start it inside its own session bus:
#   dbus-run-session -- bash with-display.sh <checks executable> [arguments]
set -euo pipefail
checks=$1
shift

home=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$home"
}
trap cleanup EXIT

export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run TMPDIR=$home/tmp
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY

# Unlock before anything can prompt: a locked keyring with a display would wait for a password forever.
printf %s quandrel-test-password |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.log" 2>&1 &
pids+=($!)

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp >"$home/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 -u "$displayfd" number
export DISPLAY=:$number
openbox >"$home/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
        break
    fi
    sleep 0.1
done
for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        break
    fi
    sleep 0.1
done

export QT_QPA_PLATFORM=xcb
"$checks" "$@"
