#pragma once

// The content of the menu window: while the controller is paired, one 300-pixel column with the header, the
// optional sections (sidebar hint, error, pending Trash, recent activity, held for review) and the command rows;
// while it is not, the pairing form. Files dropped onto it go to the inbox, one hand-over per file.

#include "Quandrel/app/menu/MenuHooks.h"
#include "Quandrel/core/documents/ActivityEvent.h"

#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QLabel;
class QMimeData;
class QTimer;
class QVBoxLayout;

namespace quandrel {

class MenuRow;
class MenuSectionHeader;
class PairingView;
class SyncController;

class MenuBarView : public QWidget {
    Q_OBJECT
public:
    using RevealFolder = std::function<void(const std::filesystem::path&)>;

    // `dismiss` closes the menu window; `revealFolder` opens the file manager on the sync folder.
    MenuBarView(SyncController& controller, MenuHooks hooks, std::function<void()> dismiss,
                RevealFolder revealFolder = defaultRevealFolder(), QWidget* parent = nullptr);

    static RevealFolder defaultRevealFolder();
    // The file URLs of a drop, in order; whatever is not a local file is left out.
    static QList<QUrl> droppedFiles(const QMimeData* data);

    PairingView* pairingView() const { return m_pairing; }
    QWidget* column() const { return m_column; }
    // The column's command row titled `title`, or none.
    MenuRow* row(const QString& title) const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildSidebarHint();
    QWidget* buildError();
    QWidget* buildPendingTrash();
    QWidget* buildRecent();
    QWidget* buildReview();
    QWidget* section(const QString& name, QWidget* content);
    MenuRow* addRow(MenuRow* row);

    void refresh();
    void refreshHeader();
    void refreshPendingTrash();
    void refreshRecent();
    void refreshRelativeTimes();

    SyncController& m_controller;
    MenuHooks m_hooks;
    std::function<void()> m_dismiss;
    RevealFolder m_revealFolder;

    PairingView* m_pairing = nullptr;
    QWidget* m_column = nullptr;
    QVBoxLayout* m_columnLayout = nullptr;

    QLabel* m_glyph = nullptr;
    QLabel* m_statusLine = nullptr;
    QWidget* m_hintSection = nullptr;
    QWidget* m_errorSection = nullptr;
    QLabel* m_errorText = nullptr;
    QWidget* m_trashSection = nullptr;
    MenuSectionHeader* m_trashTitle = nullptr;
    QVBoxLayout* m_trashLines = nullptr;
    QWidget* m_recentSection = nullptr;
    QVBoxLayout* m_recentRows = nullptr;
    std::vector<std::pair<QLabel*, std::chrono::system_clock::time_point>> m_relativeTimes;
    // What the trash lines and the recent rows show. The controller reports every change of any kind, many a
    // second while syncing; the rows are built again only when theirs changed.
    std::optional<QStringList> m_shownPending;
    std::optional<std::vector<ActivityEvent>> m_shownEvents;
    QWidget* m_reviewSection = nullptr;
    MenuRow* m_screenshotRow = nullptr;
    std::vector<MenuRow*> m_rows;
    QTimer* m_clock = nullptr;
};

} // namespace quandrel
