# The Debian packages that building, running and testing need, by purpose; sourced by scripts/run, scripts/test,
# scripts/bench* and scripts/package.

# What building the program needs: the compiler and build tools, and the libraries' development packages. git names
# the commit a package is built from.
QUANDREL_BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    libssl-dev libcurl4-openssl-dev libexpat1-dev nlohmann-json3-dev libicu-dev
    libsecret-1-dev libglib2.0-dev
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev qcoro-qt6-dev libgl-dev
    libxcb1-dev libx11-xcb-dev
)

# What running it from the build, the demo and the tests add: the test frameworks and benchmarks, the S3 gateway
# (Ceph), the desktop session the application runs in (a session bus, a keyring, Trash, Qt's X11 plugin, Xvfb, a
# window manager and a tray, the capture tool and X tools, a font), the programs it and the scripts start, and
# clang-tidy.
QUANDREL_TEST_PACKAGES=(
    ca-certificates openssl curl iproute2
    libgtest-dev libgmock-dev libbenchmark-dev
    radosgw ceph-mon ceph-osd ceph-common uuid-runtime
    gnome-keyring dbus dbus-daemon gvfs gvfs-daemons libqt6svg6 qt6-qpa-plugins
    xvfb openbox trayer maim xdotool x11-utils xauth fonts-dejavu-core
    xdg-utils desktop-file-utils
    clang-tidy
)

# What making and checking the Debian package needs besides building (scripts/package, tests/package/check-package):
# CPack's dependency finder runs dpkg-shlibdeps (dpkg-dev) and file, dpkg-buildflags gives Debian's hardening flags,
# the check runs lintian, desktop-file-validate (desktop-file-utils) and appstreamcli (appstream), and gio
# (libglib2.0-bin) starts the installed desktop entry as a menu does.
QUANDREL_PACKAGING_PACKAGES=(dpkg-dev file lintian desktop-file-utils appstream libglib2.0-bin)

# Prints the packages named that are not installed, one per line.
quandrel_missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            echo "$package"
        fi
    done
}

# Installs the packages named that are missing; apt needs root, so a user other than root goes through sudo.
quandrel_install_only() {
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

# Installs what is missing of everything building, running and testing need, and of the packages named.
quandrel_install_packages() {
    quandrel_install_only "${QUANDREL_BUILD_PACKAGES[@]}" "${QUANDREL_TEST_PACKAGES[@]}" "$@"
}
