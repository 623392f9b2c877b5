#pragma once

// Opening at login through the freedesktop autostart specification: the entry
// $XDG_CONFIG_HOME/autostart/app.quandrel.mac.desktop (~/.config when the variable is unset). The login item counts
// as enabled while that entry exists and does not say Hidden=true, the specification's way to switch off an entry.

#include "Quandrel/sync/controller/ControllerPlatform.h"

#include <QString>

#include <filesystem>

namespace quandrel {

class LoginItem : public LoginItemService {
public:
    static constexpr const char* entryName = "app.quandrel.mac.desktop";

    // `autostartFolder` defaults to the user's autostart folder, `executable` to the running program, which the
    // entry starts.
    explicit LoginItem(std::filesystem::path autostartFolder = defaultAutostartFolder(),
                       QString executable = runningExecutable());

    bool isEnabled() const override;
    // Writes the entry (atomically) or removes it. Throws std::runtime_error naming the file and the reason.
    void setEnabled(bool enabled) override;

    std::filesystem::path entryPath() const;
    // The entry's text for `executable`.
    static QString entryText(const QString& executable);
    // `executable` as the Exec key's program: quoted and escaped when it holds characters the key reserves.
    static QString execValue(const QString& executable);

    static std::filesystem::path defaultAutostartFolder();
    static QString runningExecutable();

private:
    std::filesystem::path m_folder;
    QString m_executable;
};

} // namespace quandrel
