#!/usr/bin/env bash
# Runs the credential-store checks that need no secret service, and one that never answers. Start it inside a
# session bus that cannot start services on demand:
#   dbus-run-session --config-file=session-without-services.conf -- bash keychain-without-service.sh <checks>
set -euo pipefail
checks=$1

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
mkdir -p "$XDG_DATA_HOME"
unset DISPLAY WAYLAND_DISPLAY

# A bus where nobody owns the secret-service name.
"$checks" --gtest_filter='KeychainStoreWithoutService.*'
# No bus at all behind the address.
DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-such-bus" "$checks" --gtest_filter='KeychainStoreWithoutService.*'
# A service that takes every call and answers none.
"$checks" --gtest_filter='KeychainStoreHangingService.*'
