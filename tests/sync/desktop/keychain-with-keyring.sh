#!/usr/bin/env bash
# Runs the credential-store checks against an unlocked keyring. Start it inside its own session bus:
#   dbus-run-session -- bash keychain-with-keyring.sh <checks executable> [test filter]
set -euo pipefail
checks=$1
filter=${2:-KeychainStoreWithKeyring.*}

home=$(mktemp -d)
keyring_pid=
cleanup() {
    if [[ -n $keyring_pid ]]; then
        kill "$keyring_pid" 2>/dev/null || true
        wait "$keyring_pid" 2>/dev/null || true
    fi
    rm -rf "$home"
}
trap cleanup EXIT

# A throw-away HOME, so the keyring lives and dies with this run.
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Without a display nothing can prompt; unlocking before the first request keeps it that way.
unset DISPLAY WAYLAND_DISPLAY

printf %s quandrel-test-password |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.log" 2>&1 &
keyring_pid=$!
for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        break
    fi
    sleep 0.1
done

"$checks" --gtest_filter="$filter"
