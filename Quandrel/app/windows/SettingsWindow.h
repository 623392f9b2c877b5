#pragma once

// The "Quandrel Settings" window: the encryption switch, the bot's allowlist (types, maximum size, paired
// devices), the screenshot shortcut section, "Open at login" and About. It keeps no settings of its own: values
// come from the controller's published state and every change goes through a controller action. Each time it is
// shown it asks the controller to fetch the allowlist again.

#include "Quandrel/core/documents/Allowlist.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace quandrel {

class AcknowledgementsSheet;
class SyncController;

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* windowId = "settings";
    static constexpr const char* websiteUrl = "https://quandrel.app";

    // Builds the screenshot shortcut section inside the window; without one the section is absent.
    using SectionFactory = std::function<QWidget*(QWidget* parent)>;

    explicit SettingsWindow(SyncController& controller, SectionFactory shortcutSection = {},
                            QWidget* parent = nullptr);

    struct DeviceRow {
        QString title;
        QString value;
        bool operator==(const DeviceRow&) const = default;
    };

    // "Loading…" without an allowlist; the listed types without their outer full stops, at most eight of them
    // joined by ", " and then "…".
    static QString typesSummary(const std::optional<Allowlist>& allowlist);
    // The maximum size in decimal units, or "—" without an allowlist.
    static QString maximumSizeText(const std::optional<Allowlist>& allowlist);
    // The allowlist's devices, or the one row of this machine when it lists none.
    static std::vector<DeviceRow> deviceRows(const std::optional<Allowlist>& allowlist, const std::string& deviceId,
                                             const std::string& deviceLabel);
    // The application's version, or "1.0.0" when it has none.
    static QString versionText();

    // The acknowledgements sheet, while it is up.
    AcknowledgementsSheet* acknowledgements() const;
    void showAcknowledgements();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void encryptionToggled(bool enabled);
    void launchAtLoginToggled(bool enabled);

    QPointer<SyncController> m_controller;
    QCheckBox* m_encryption = nullptr;
    QLabel* m_types = nullptr;
    QLabel* m_maximumSize = nullptr;
    QVBoxLayout* m_devices = nullptr;
    std::vector<DeviceRow> m_shownDevices;
    QCheckBox* m_launchAtLogin = nullptr;
    QPointer<AcknowledgementsSheet> m_acknowledgements;
    // The encryption value last applied (or first shown) while the window is shown; none while hidden.
    std::optional<bool> m_appliedEncryption;
};

} // namespace quandrel
