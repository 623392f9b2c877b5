# The Debian packages that building, running and testing need; sourced by scripts/run, scripts/test and scripts/bench.
QUANDREL_PACKAGES=(
    build-essential cmake ninja-build pkg-config git ca-certificates openssl
    libssl-dev libcurl4-openssl-dev libexpat1-dev nlohmann-json3-dev libicu-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    radosgw ceph-mon ceph-osd ceph-common uuid-runtime
    libsecret-1-dev libglib2.0-dev gnome-keyring dbus dbus-daemon gvfs gvfs-daemons
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev qcoro-qt6-dev libqt6svg6 qt6-qpa-plugins libgl-dev
    libxcb1-dev libx11-xcb-dev
    xvfb openbox trayer maim xdotool x11-utils xauth fonts-dejavu-core iproute2
    xdg-utils desktop-file-utils curl
    clang-tidy
)

# What making and checking the Debian package needs besides (scripts/package, tests/package/check-package): CPack's
# dependency finder runs dpkg-shlibdeps (dpkg-dev) and file, dpkg-buildflags gives Debian's hardening flags, the
# check runs lintian, and gio (libglib2.0-bin) starts the installed desktop entry as a menu does.
QUANDREL_PACKAGING_PACKAGES=(dpkg-dev file lintian libglib2.0-bin)

# Prints the packages of the list (and of the arguments) that are not installed, one per line.
quandrel_missing_packages() {
    local package
    for package in "${QUANDREL_PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            echo "$package"
        fi
    done
}

# Installs what is missing; apt needs root, so a user other than root goes through sudo.
quandrel_install_packages() {
    local missing=()
    mapfile -t missing < <(quandrel_missing_packages "$@")
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        local as_root=()
        ((EUID == 0)) || as_root=(sudo)
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}
