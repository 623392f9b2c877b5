// The menu's held-for-review section on the real controller: order and merging, hover and context commands,
// approve and delete against the bucket, and the row that comes back after a failed delete.

#include "app/AlertAnswer.h"
#include "app/windows/WindowFixture.h"

#include "Quandrel/app/menu/ClampedLabel.h"
#include "Quandrel/app/menu/ElidedLabel.h"
#include "Quandrel/app/menu/ReviewRow.h"
#include "Quandrel/app/menu/ReviewSection.h"
#include "Quandrel/core/wording/QuarantineCopy.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <gmock/gmock.h>

#include <algorithm>
#include <future>

namespace quandrel::testing {
namespace {

using ::testing::ElementsAre;

// Holds the bucket's answers to the requests `which` selects, then gives `then`, once release() is called or the
// holder goes: a worker that finished at once could otherwise report back before the test has looked.
class HeldRequests {
public:
    HeldRequests(InMemoryS3& bucket, std::function<bool(const InMemoryS3::Request&)> which,
                 std::optional<InMemoryS3::Fault> then = std::nullopt) {
        bucket.setFaultHook([released = m_released, which = std::move(which),
                             then](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
            if (!which(request)) {
                return std::nullopt;
            }
            released.wait();
            return then;
        });
    }
    ~HeldRequests() { release(); }
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    void release() {
        if (!m_done) {
            m_done = true;
            m_answer.set_value();
        }
    }

private:
    std::promise<void> m_answer;
    std::shared_future<void> m_released = m_answer.get_future().share();
    bool m_done = false;
};

class ReviewSectionTest : public WindowTest {
protected:
    ReviewSectionTest() {
        const char* old = std::getenv("TMPDIR");
        m_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
        std::filesystem::create_directories(m_home.path() / "tmp");
        ::setenv("TMPDIR", (m_home.path() / "tmp").c_str(), 1);
    }
    ~ReviewSectionTest() override {
        m_section.reset();
        if (m_oldTmp) {
            ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // Quarantined b.pdf and a.pdf (a.pdf also in the local inbox), and c.txt held back only on this machine.
    void holdThreeItems() {
        quarantine("b.pdf", "bbbbbbbbbb");
        quarantine("a.pdf", "aaaa");
        writeFile(root() / "inbox" / "a.pdf", "aaaa");
        writeFile(root() / "inbox" / "c.txt", "cc");
        controller().driver().heldLocal()["c.txt"] = controller().driver().scanLocal(Folder::inbox).at("c.txt");
        syncAndWait();
    }

    ReviewSection& section(ReviewSection::Confirm confirm = {}) {
        m_section = std::make_unique<ReviewSection>(controller(), [this] { ++dismissals; }, nullptr,
                                                    std::move(confirm));
        return *m_section;
    }

    std::vector<std::string> rowNames() const {
        std::vector<std::string> names;
        for (ReviewRow* row : m_section->rows()) {
            names.push_back(row->item().name.toStdString());
        }
        return names;
    }

    ReviewRow* row(const QString& name) const {
        for (ReviewRow* row : m_section->rows()) {
            if (row->item().name == name) {
                return row;
            }
        }
        return nullptr;
    }

    static void hover(QWidget* widget, bool inside) {
        if (inside) {
            QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
            QApplication::sendEvent(widget, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(widget, &leave);
        }
    }

    static QStringList contextCommands(ReviewRow& row) {
        QStringList titles;
        const std::unique_ptr<QMenu> menu(row.makeContextMenu());
        for (QAction* action : menu->actions()) {
            titles.append(action->text());
        }
        return titles;
    }

    int dismissals = 0;
    std::unique_ptr<ReviewSection> m_section;

private:
    std::optional<std::string> m_oldTmp;
};

TEST_F(ReviewSectionTest, ListsQuarantinedItemsFirstThenLocalOnesAndANameHeldBothWaysOnce) {
    section();
    EXPECT_TRUE(m_section->isHidden()) << "nothing held, no section";

    holdThreeItems();

    EXPECT_FALSE(m_section->isHidden());
    EXPECT_EQ(m_section->title(), QStringLiteral("Held for review (3)"));
    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "b.pdf", "c.txt"));
    const QString remoteReason =
        QString::fromStdString(QuarantineCopy::reason(std::string("disallowed_type"), std::string("Type not allowed")));
    for (ReviewRow* shown : m_section->rows()) {
        SCOPED_TRACE(shown->item().name.toStdString());
        const bool remote = shown->item().name != QStringLiteral("c.txt");
        EXPECT_EQ(shown->item().remote, remote);
        // Name and reason are all a row says: never the size.
        QStringList texts;
        for (ElidedLabel* label : shown->findChildren<ElidedLabel*>()) {
            texts.append(label->fullText());
        }
        for (ClampedLabel* label : shown->findChildren<ClampedLabel*>()) {
            texts.append(label->text());
        }
        EXPECT_EQ(texts, (QStringList{shown->item().name,
                                      remote ? remoteReason : QStringLiteral("Inbox copy still on this computer")}));
    }
}

// A bucket name that looks like markup: the tool tip, which Qt would draw as markup, shows it as written.
TEST_F(ReviewSectionTest, TheToolTipShowsTheNameAsWritten) {
    const QString name = QStringLiteral("<i>draft<br>v2 &amp; final</i>.pdf");
    ReviewRow shown(ReviewItem{name, QStringLiteral("Type not allowed"), std::nullopt, true}, {}, {});
    QTextDocument drawn;
    if (Qt::mightBeRichText(shown.toolTip())) {
        drawn.setHtml(shown.toolTip());
    } else {
        drawn.setPlainText(shown.toolTip());
    }
    EXPECT_EQ(drawn.toPlainText(), name);
}

TEST_F(ReviewSectionTest, HoverAndTheContextMenuOfferApproveOnlyForQuarantinedItems) {
    holdThreeItems();
    section();
    for (const auto& [name, remote] : {std::pair{QStringLiteral("b.pdf"), true}, {QStringLiteral("c.txt"), false}}) {
        SCOPED_TRACE(name.toStdString());
        ReviewRow* shown = row(name);
        ASSERT_NE(shown, nullptr);
        auto* approve = shown->findChild<QPushButton*>(QStringLiteral("approve"));
        auto* remove = shown->findChild<QPushButton*>(QStringLiteral("delete"));
        EXPECT_TRUE(approve->isHidden());
        EXPECT_TRUE(remove->isHidden());

        hover(shown, true);
        EXPECT_TRUE(shown->hovering());
        EXPECT_EQ(approve->isHidden(), !remote);
        EXPECT_FALSE(remove->isHidden());
        hover(shown, false);
        EXPECT_TRUE(approve->isHidden());
        EXPECT_TRUE(remove->isHidden());

        EXPECT_EQ(contextCommands(*shown), remote ? (QStringList{QStringLiteral("Approve"), QStringLiteral("Delete")})
                                                  : (QStringList{QStringLiteral("Delete")}));

        // Hidden under the pointer, as when Delete closes the menu: it comes back without its buttons.
        hover(shown, true);
        shown->hide();
        EXPECT_FALSE(shown->hovering());
        shown->show();
        EXPECT_TRUE(remove->isHidden());
        EXPECT_TRUE(approve->isHidden());
    }
}

TEST_F(ReviewSectionTest, ApproveSendsTheItemAgainWithoutAskingOrClosingTheMenu) {
    holdThreeItems();
    section();
    ReviewRow* shown = row(QStringLiteral("b.pdf"));
    hover(shown, true);
    shown->findChild<QPushButton*>(QStringLiteral("approve"))->click();

    ASSERT_TRUE(QTest::qWaitFor([this] { return row(QStringLiteral("b.pdf")) == nullptr; }, 20000));
    EXPECT_EQ(dismissals, 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(bucket->contains("quarantine/b.pdf"));
    ASSERT_TRUE(bucket->text("inbox/b.pdf"));
    EXPECT_EQ(*bucket->text("inbox/b.pdf"), "bbbbbbbbbb");
    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "c.txt"));
}

TEST_F(ReviewSectionTest, WhileAnApprovalRunsItsRowOffersNoCommandAndASecondClickSendsNothing) {
    holdThreeItems();
    section();
    ReviewRow* shown = row(QStringLiteral("b.pdf"));
    hover(shown, true);
    auto* approve = shown->findChild<QPushButton*>(QStringLiteral("approve"));
    auto* remove = shown->findChild<QPushButton*>(QStringLiteral("delete"));
    HeldRequests upload(*bucket, [](const InMemoryS3::Request& request) {
        return request.method == "PUT" && request.key == "inbox/b.pdf";
    });
    approve->click();

    ASSERT_EQ(row(QStringLiteral("b.pdf")), shown);
    EXPECT_FALSE(shown->actionsEnabled());
    EXPECT_FALSE(approve->isEnabled());
    EXPECT_FALSE(remove->isEnabled());
    // Made before the approval ends, and so deleted with the row when it does.
    const QPointer<QMenu> menu = shown->makeContextMenu();
    for (QAction* action : menu->actions()) {
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
    EXPECT_TRUE(row(QStringLiteral("a.pdf"))->actionsEnabled()) << "only the approved row waits";
    // A double click's second click, and the context menu's Approve, as a user might still reach them.
    approve->click();
    menu->actions().first()->trigger();
    upload.release();

    ASSERT_TRUE(QTest::qWaitFor([this] { return row(QStringLiteral("b.pdf")) == nullptr; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().driverBusy(); }, 20000));
    const auto requests = bucket->requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const InMemoryS3::Request& request) {
                                return request.method == "PUT" && request.key == "inbox/b.pdf";
                            }),
              1);
    EXPECT_TRUE(row(QStringLiteral("a.pdf"))->actionsEnabled());
}

TEST_F(ReviewSectionTest, AContextMenuOpenWhenAPassDropsItsRowGoesWithTheRow) {
    holdThreeItems();
    section();
    m_section->show();
    QPointer<ReviewRow> shown = row(QStringLiteral("b.pdf"));
    ASSERT_TRUE(shown);
    // The storage-side worker takes the item back; the pass that finds it gone starts from the event loop, as the
    // 20-second timer's would while the menu is up.
    bucket->deleteObject("quarantine/b.pdf");
    bucket->deleteObject("quarantine/b.pdf.reason.json");
    QTimer::singleShot(0, &controller(), [this] { controller().syncNow(); });

    const QPoint inside(4, 4);
    QContextMenuEvent click(QContextMenuEvent::Mouse, inside, shown->mapToGlobal(inside));
    QApplication::sendEvent(shown, &click);
    const QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu) << "the context menu is up";
    EXPECT_EQ(menu->actions().size(), 2);

    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.isNull(); }, 20000)) << "the pass did not drop the row";
    EXPECT_TRUE(menu.isNull()) << "the menu outlived its row";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "c.txt"));
}

TEST_F(ReviewSectionTest, AContextMenuCommandRunsAndTheMenuGoesAway) {
    holdThreeItems();
    section([](const QString&, std::function<void()>) {});
    m_section->show();
    ReviewRow* shown = row(QStringLiteral("b.pdf"));
    const QPoint inside(4, 4);
    QContextMenuEvent click(QContextMenuEvent::Mouse, inside, shown->mapToGlobal(inside));
    QApplication::sendEvent(shown, &click);
    const QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);

    menu->actions().last()->trigger();
    menu->close();
    EXPECT_EQ(dismissals, 1) << "Delete ran";
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isNull(); }, 5000)) << "the closed menu is not deleted";
}

TEST_F(ReviewSectionTest, DeleteClosesTheMenuAsksAndRemovesTheItemFromBucketAndInbox) {
    holdThreeItems();
    section();
    ReviewRow* shown = row(QStringLiteral("a.pdf"));
    hover(shown, true);
    answerNextAlert([](QMessageBox& box) { alertButton(box, QStringLiteral("Delete"))->click(); });
    shown->findChild<QPushButton*>(QStringLiteral("delete"))->click();
    EXPECT_EQ(dismissals, 1) << "the menu closes before the question";

    ASSERT_TRUE(QTest::qWaitFor([this] { return !bucket->contains("quarantine/a.pdf"); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().driverBusy(); }, 20000));
    EXPECT_THAT(rowNames(), ElementsAre("b.pdf", "c.txt"));
    EXPECT_FALSE(std::filesystem::exists(root() / "inbox" / "a.pdf"));
    EXPECT_EQ(trash->trashed().size(), 1u);
    EXPECT_NE(logText().find("review-delete finished name=a.pdf confirmed=true"), std::string::npos);
}

TEST_F(ReviewSectionTest, CancelledDeleteKeepsTheItem) {
    holdThreeItems();
    section();
    answerNextAlert([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); });
    row(QStringLiteral("b.pdf"))->makeContextMenu()->actions().last()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([this] { return logText().find("finished name=b.pdf") != std::string::npos; }, 10000));
    QTest::qWait(50);

    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "b.pdf", "c.txt"));
    EXPECT_TRUE(bucket->contains("quarantine/b.pdf"));
}

TEST_F(ReviewSectionTest, ADeletedRowVanishesAtOnceAndComesBackWhenTheDeleteFails) {
    holdThreeItems();
    std::function<void()> confirmDelete;
    section([&confirmDelete](const QString&, std::function<void()> onConfirm) { confirmDelete = onConfirm; });
    HeldRequests deletion(
        *bucket,
        [](const InMemoryS3::Request& request) {
            return request.method == "DELETE" && request.key == "quarantine/b.pdf";
        },
        InMemoryS3::Fault::withStatus(500));

    row(QStringLiteral("b.pdf"))->makeContextMenu()->actions().last()->trigger();
    ASSERT_TRUE(confirmDelete);
    confirmDelete();
    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "c.txt")) << "gone before the bucket answers";
    EXPECT_EQ(m_section->title(), QStringLiteral("Held for review (2)"));
    deletion.release();

    ASSERT_TRUE(QTest::qWaitFor([this] { return row(QStringLiteral("b.pdf")) != nullptr; }, 20000));
    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "b.pdf", "c.txt"));
    EXPECT_TRUE(controller().lastError().has_value());
    EXPECT_EQ(controller().status(), SyncStatus::error);
    EXPECT_TRUE(bucket->contains("quarantine/b.pdf"));
}

} // namespace
} // namespace quandrel::testing
