# The Debian package that scripts/package makes: CPack's DEB generator over the project's install rules, with what
# Debian asks of a package besides the program (the copyright, the changelog, a manual page, lintian's overrides).
# Included at the end of the top-level CMakeLists when QUANDREL_DEBIAN_PACKAGE is on, so that other builds and their
# installs (scripts/run's ~/.local) carry none of it.

set(QUANDREL_PACKAGE_MAINTAINER "Seed c84113c8 maintainers <maintainers@users.noreply.c-seed-c84113c8.example>"
    CACHE STRING "The package's Maintainer field (name <address>); by default the identity of the project's commits")

set(debian_source ${CMAKE_CURRENT_LIST_DIR}/debian)
set(debian_binary ${CMAKE_BINARY_DIR}/debian)

# A native package's changelog, the manual page and the AppStream metadata carry the build's version and a date:
# SOURCE_DATE_EPOCH's when set (scripts/package sets the last commit's), so the same sources give the same package.
string(TIMESTAMP QUANDREL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP QUANDREL_PACKAGE_DAY "%Y-%m-%d" UTC)
configure_file(${debian_source}/changelog.in ${debian_binary}/changelog @ONLY)
configure_file(${debian_source}/quandrel.1 ${debian_binary}/quandrel.1 @ONLY)
configure_file(${debian_source}/app.quandrel.mac.metainfo.xml.in ${debian_binary}/app.quandrel.mac.metainfo.xml @ONLY)
# Debian keeps changelogs and manual pages compressed, without the name and time stamp gzip would otherwise store.
add_custom_command(OUTPUT ${debian_binary}/changelog.gz ${debian_binary}/quandrel.1.gz
    COMMAND gzip -9nkf ${debian_binary}/changelog ${debian_binary}/quandrel.1
    DEPENDS ${debian_binary}/changelog ${debian_binary}/quandrel.1
    COMMENT "Compressing the package's changelog and manual page")
add_custom_target(quandrel_debian_documents ALL DEPENDS ${debian_binary}/changelog.gz ${debian_binary}/quandrel.1.gz)

install(FILES ${debian_source}/copyright ${debian_binary}/changelog.gz DESTINATION share/doc/quandrel)
install(FILES ${debian_binary}/quandrel.1.gz DESTINATION share/man/man1)
install(FILES ${debian_source}/lintian-overrides DESTINATION share/lintian/overrides RENAME quandrel)
# What software centres list: the summary and description, under the desktop entry's id.
install(FILES ${debian_binary}/app.quandrel.mac.metainfo.xml DESTINATION share/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quandrel)
# The project's version and, from scripts/package, the commit's date, time and hash: a later commit packages to a
# higher version, which apt installs over the earlier one.
set(CPACK_PACKAGE_VERSION ${QUANDREL_BUILD_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUANDREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUANDREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # quandrel_<version>_<architecture>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray application that syncs a drop folder with your bot's bucket")
# The paragraph below the summary, wrapped for an 80-column terminal as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION "Quandrel keeps ~/Quandrel (inbox, outbox, archive) in two-way sync with one
bucket of an S3-compatible object store that a bot also uses. It signs what it
uploads with the device's secret, can encrypt file bodies, downloads the bot's
results, holds quarantined files for review, pairs with the bot through a
one-time quandrel:// link, and sends annotated screenshots to the bot from a
global shortcut (X11).")
set(CPACK_STRIP_FILES ON)

# The libraries the executable links come from dpkg-shlibdeps. What it needs beyond them is named here: the
# programs it starts (maim for region capture, xdg-open for files and folders), the certificate authorities its
# https connections are checked against (libcurl only recommends them), and a session bus, through which a later
# start, a link opened in a browser and the file manager's "Send to Quandrel" reach the running instance. Qt's xcb
# platform plugin and the SVG image and icon plugins ship in libqt6gui6 and libqt6svg6, which the executable links
# anyway.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "maim, xdg-utils, ca-certificates, dbus-user-session | dbus-x11")
# The credentials live in the desktop's Secret Service, which a desktop almost always runs already.
# There are no maintainer scripts: when the package's files come or go, dpkg activates desktop-file-utils' trigger on
# /usr/share/applications (update-desktop-database, whose mimeinfo.cache makes Quandrel the handler of quandrel://
# links for every user) and hicolor-icon-theme's on /usr/share/icons/hicolor (the icon cache). desktop-file-utils is
# recommended for that; installed later, its own postinst builds the database with Quandrel in it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | libkf5wallet-bin (>= 5.97) | keepassxc, desktop-file-utils")

include(CPack)
