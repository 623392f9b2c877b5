/*
 * Decides whether a folder should get the light or dark icon, sets it through the store and
 * records what was set. The install method remembers the folder and runs applyFolderIcon, and a
 * later appearance change runs it again through the event loop. The marks of an applied icon, a
 * stamp and a hash, are read from the folder's extended attributes first and from the settings
 * otherwise. They are written only after the store has accepted the icon, because needsFolderIcon
 * relies on them to tell this program's icon from the user's.
 */
#include "Quandrel/app/desktop/FinderSidebar.h"

#include "Quandrel/app/desktop/DesktopFileOpener.h"
#include "Quandrel/app/desktop/GioFolderIconStore.h"
#include "Quandrel/app/desktop/PortalAppearance.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/sync/controller/ResourceFiles.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSettings>
#include <QUrl>

#include <sys/xattr.h>

#include <fstream>
#include <vector>

namespace quandrel {

namespace {

QSettings settings()
{
    return QSettings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"));
}

std::optional<std::string> settingText(const char* key)
{
    const QVariant value = settings().value(QString::fromLatin1(key));
    // A missing key and a value of another type both count as no mark.
    if (!value.isValid() || value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString().toStdString();
}

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.starts_with(prefix);
}

} // namespace

FinderSidebar::FinderSidebar(Seams seams, QObject* parent) : QObject(parent), m_seams(std::move(seams))
{
    if (!m_seams.store)
        m_seams.store = std::make_shared<GioFolderIconStore>();
    if (!m_seams.appearance)
        m_seams.appearance = std::make_shared<PortalAppearance>();
    if (!m_seams.reveal)
        m_seams.reveal = &FinderSidebar::revealInFinder;
    if (!m_seams.resource)
        m_seams.resource = [](std::string_view name) { return resourceFile(name); };
    // The one appearance observer: it only schedules the re-apply on the main thread.
    connect(m_seams.appearance.get(), &AppearanceSource::changed, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Empty until install has run. Repeated change signals are harmless: once the
                // stamp matches the appearance, needsFolderIcon returns false.
                if (m_currentFolder)
                    applyFolderIcon(*m_currentFolder);
            },
            Qt::QueuedConnection);
    });
}

// Asks for the attribute's size first, then reads it into a buffer of that size. A missing, empty
// or unreadable attribute and text that is not valid UTF-8 all give nullopt, which sends
// needsFolderIcon to the settings.
std::optional<std::string> FinderSidebar::readTextAttribute(const std::filesystem::path& path, const char* name)
{
    const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    // The value can change between the two calls: one that has grown makes this read fail, and one
    // that has shrunk is cut to the bytes actually read.
    const ssize_t read = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (read <= 0)
        return std::nullopt;
    value.resize(static_cast<std::size_t>(read));
    if (!Unicode::isValidUtf8(value))
        return std::nullopt;
    return value;
}

std::string FinderSidebar::stampFor(bool dark)
{
    return dark ? darkStamp : lightStamp;
}

bool FinderSidebar::needsFolderIcon(const std::filesystem::path& folder)
{
    return needsFolderIcon(folder, m_seams.appearance->isDark());
}

// Without a custom icon the answer is yes. With one, the hash tells whether the icon was replaced
// since it was applied, and only then does the stamp tell whether it suits the appearance.
bool FinderSidebar::needsFolderIcon(const std::filesystem::path& folder, bool dark)
{
    const std::optional<std::string> icon = m_seams.store->customIcon(folder);
    if (!icon)
        return true; // the folder has no custom icon
    std::optional<std::string> stamp = readTextAttribute(folder, stampAttribute);
    if (!stamp)
        stamp = settingText(stampKey);
    std::optional<std::string> storedHash = readTextAttribute(folder, hashAttribute);
    if (!storedHash)
        storedHash = settingText(hashKey);
    const std::string currentHash = Crypto::sha256Hex(std::string_view(*icon));

    if (stamp && startsWith(*stamp, "quandrel-folder-")) {
        // A missing or empty hash proves nothing about the icon, so the decision then falls to the
        // stamp alone.
        if (storedHash && !storedHash->empty() && *storedHash != currentHash)
            return false; // the user has set an icon of their own, and it stays
        // A folder stamped quandrel-folder-1-light needs a new icon when dark is true and none
        // when it is false. A stamp with another version number differs from both, so it also
        // leads to a new icon.
        return *stamp != stampFor(dark);
    }
    // An icon this application never applied is left alone.
    return settings().value(QString::fromLatin1(didApplyKey), false).toBool();
}

void FinderSidebar::applyFolderIcon(const std::filesystem::path& folder)
{
    std::error_code ignored;
    if (!std::filesystem::is_directory(folder, ignored))
        return;
    const bool dark = m_seams.appearance->isDark();
    if (!needsFolderIcon(folder, dark))
        return;
    const std::filesystem::path image = m_seams.resource(dark ? "QuandrelFolderDark.svg" : "QuandrelFolderLight.svg");
    // The store receives the image's URL, not its contents, so an image that cannot be opened is
    // caught here, before the folder or its marks change.
    if (!std::ifstream(image, std::ios::binary).is_open())
        return;
    if (!m_seams.store->setCustomIcon(folder, QUrl::fromLocalFile(QString::fromStdString(image.string()))
                                                  .toString(QUrl::FullyEncoded)
                                                  .toStdString()))
        return; // no marks: the next start or appearance change tries again

    // The hash is taken from what the store gives back, not from the URL passed in, because
    // needsFolderIcon later hashes the store's answer too. If nothing comes back the hash is
    // empty, and the comparison there is skipped.
    const std::optional<std::string> icon = m_seams.store->customIcon(folder);
    const std::string hash = icon ? Crypto::sha256Hex(std::string_view(*icon)) : std::string();
    const std::string stamp = stampFor(dark);
    // Attribute writes may fail (a file system without user attributes); the settings then carry the marks.
    ::setxattr(folder.c_str(), stampAttribute, stamp.data(), stamp.size(), 0);
    ::setxattr(folder.c_str(), hashAttribute, hash.data(), hash.size(), 0);
    // Written even when the attributes were stored. The settings hold one set of marks, for the
    // folder handled last, while the attributes belong to each folder.
    QSettings store = settings();
    store.setValue(QString::fromLatin1(stampKey), QString::fromStdString(stamp));
    store.setValue(QString::fromLatin1(hashKey), QString::fromStdString(hash));
    store.setValue(QString::fromLatin1(didApplyKey), true);
}

void FinderSidebar::install(const std::filesystem::path& folder)
{
    // Set before the icon is applied, so an appearance change works on this folder even if
    // applying it now fails.
    m_currentFolder = folder;
    applyFolderIcon(folder);
    QSettings store = settings();
    if (!store.value(QString::fromLatin1(didRevealKey), false).toBool()) {
        // Set before revealing, so a reveal that does nothing still counts as the one reveal.
        store.setValue(QString::fromLatin1(didRevealKey), true);
        // Writes the flag out at once, so that it is already stored if the program ends during or
        // after the reveal.
        store.sync();
        m_seams.reveal(folder);
    }
}

// Asks the file manager over D-Bus without blocking, and falls back to opening the folder itself
// when there is no session bus or the call returns an error.
void FinderSidebar::revealInFinder(const std::filesystem::path& folder)
{
    std::error_code ignored;
    if (!std::filesystem::exists(folder, ignored))
        return;
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        DesktopFileOpener::openUrl(url);
        return;
    }
    QDBusMessage show = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; the id is left empty.
    show << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
    // The application object is the parent, so a watcher still waiting for its reply at quit is
    // deleted with it; otherwise it deletes itself once the reply or error has arrived.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(show), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [url](QDBusPendingCallWatcher* call) {
        // No file manager offers the interface: open the folder itself instead.
        if (call->isError())
            DesktopFileOpener::openUrl(url);
        call->deleteLater();
    });
}

} // namespace quandrel
