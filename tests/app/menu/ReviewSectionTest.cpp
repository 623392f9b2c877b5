// The menu's held-for-review section on the real controller: order and merging, hover and context commands,
// approve and delete against the bucket, the row that comes back after a failed delete, and a long list that is
// built over several turns of the event loop.

#include "app/AlertAnswer.h"
#include "app/windows/WindowFixture.h"

#include "Quandrel/app/menu/ClampedLabel.h"
#include "Quandrel/app/menu/ElidedLabel.h"
#include "Quandrel/app/menu/MenuStyle.h"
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

// How long a state is waited for: far beyond what it takes, so that a machine busy with other work does not fail it.
constexpr int stateDeadlineMs = 60'000;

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

    // Quarantined held-0000.pdf, held-0001.pdf and so on: listed in that order.
    void holdMany(int count) {
        for (int index = 0; index < count; ++index) {
            quarantine(heldName(index).toStdString());
        }
    }
    static QString heldName(int index) { return QStringLiteral("held-%1.pdf").arg(index, 4, 10, QChar(u'0')); }

    // Runs `then` in the first change the controller reports with `count` items listed, after the section has
    // taken that change: what the section shows when that publish hands back to the event loop.
    void onPublishOf(std::size_t count, std::function<void()> then) {
        auto done = std::make_shared<bool>(false);
        QObject::connect(&controller(), &SyncController::changed, m_section.get(), [this, count, then, done] {
            if (!*done && controller().reviewItems().size() == count) {
                *done = true;
                then();
            }
        });
    }

    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        for (const ReviewItem& item : controller().reviewItems()) {
            names.push_back(item.name.toStdString());
        }
        return names;
    }

    ReviewSection& section(ReviewSection::Confirm confirm = {}) {
        m_section = std::make_unique<ReviewSection>(
            controller(), [this] { ++dismissals; }, nullptr, std::move(confirm));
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

    ASSERT_TRUE(QTest::qWaitFor([this] { return row(QStringLiteral("b.pdf")) == nullptr; }, stateDeadlineMs));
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

    ASSERT_TRUE(QTest::qWaitFor([this] { return row(QStringLiteral("b.pdf")) == nullptr; }, stateDeadlineMs));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().driverBusy(); }, stateDeadlineMs));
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

    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.isNull(); }, stateDeadlineMs)) << "the pass did not drop the row";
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

    ASSERT_TRUE(QTest::qWaitFor([this] { return !bucket->contains("quarantine/a.pdf"); }, stateDeadlineMs));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().driverBusy(); }, stateDeadlineMs));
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

    ASSERT_TRUE(QTest::qWaitFor([this] { return row(QStringLiteral("b.pdf")) != nullptr; }, stateDeadlineMs));
    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "b.pdf", "c.txt"));
    EXPECT_TRUE(controller().lastError().has_value());
    EXPECT_EQ(controller().status(), SyncStatus::error);
    EXPECT_TRUE(bucket->contains("quarantine/b.pdf"));
}

// A publish of a thousand items makes a first few rows and hands back to the event loop; the rest follow, until
// every item has its row, in list order, laid out top to bottom, each row acting on its own item.
TEST_F(ReviewSectionTest, AThousandItemsArriveOverSeveralTurnsAndEndCompleteInOrder) {
    constexpr int count = 1000;
    holdMany(count);
    std::vector<std::string> asked;
    section([&asked](const QString& name, std::function<void()>) { asked.push_back(name.toStdString()); });
    m_section->show();
    std::optional<qsizetype> rowsAtPublish;
    onPublishOf(count, [&] { rowsAtPublish = m_section->rows().size(); });
    syncAndWait();

    ASSERT_TRUE(rowsAtPublish);
    EXPECT_GT(*rowsAtPublish, 0);
    EXPECT_LT(*rowsAtPublish, count) << "the publish made every row before it returned";
    EXPECT_EQ(m_section->title(), QStringLiteral("Held for review (1000)"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_section->rows().size() == count; }, stateDeadlineMs));
    EXPECT_EQ(rowNames(), listedNames());
    const QList<ReviewRow*> rows = m_section->rows();
    EXPECT_TRUE(QTest::qWaitFor([&rows] {
        return std::is_sorted(rows.begin(), rows.end(), [](ReviewRow* a, ReviewRow* b) { return a->y() < b->y(); }) &&
               rows.first()->y() < rows.last()->y();
    })) << "the rows are not laid out in list order";
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](ReviewRow* row) { return row->isVisible(); }));

    ReviewRow* removed = rows.at(637);
    hover(removed, true);
    removed->findChild<QPushButton*>(QStringLiteral("delete"))->click();
    EXPECT_THAT(asked, ElementsAre("held-0637.pdf"));
    ReviewRow* approved = rows.at(512);
    hover(approved, true);
    approved->findChild<QPushButton*>(QStringLiteral("approve"))->click();
    EXPECT_TRUE(controller().approvalInFlight(QStringLiteral("held-0512.pdf")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return row(QStringLiteral("held-0512.pdf")) == nullptr; }, stateDeadlineMs));
    EXPECT_TRUE(bucket->contains("inbox/held-0512.pdf"));
}

// A list published while the menu window is closed is complete, in order, once the window shows it.
TEST_F(ReviewSectionTest, AListPublishedOutOfSightIsCompleteOnceShown) {
    constexpr int count = 300;
    holdMany(count);
    section();
    syncAndWait();
    ASSERT_EQ(controller().reviewItems().size(), std::size_t{count});

    m_section->show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_section->rows().size() == count; }, stateDeadlineMs));
    EXPECT_EQ(rowNames(), listedNames());
}

// The user deletes two items while the list that holds them is still being built: one whose row is made, one whose
// row is still to come. The section ends with the newest list and no row of either.
TEST_F(ReviewSectionTest, APublishWhileTheListIsBuiltEndsWithTheNewestList) {
    constexpr int count = 1000;
    holdMany(count);
    section();
    m_section->show();
    std::optional<qsizetype> rowsAtPublish;
    onPublishOf(count, [&] {
        rowsAtPublish = m_section->rows().size();
        controller().deleteReviewItem(heldName(0));
        controller().deleteReviewItem(heldName(count - 1));
    });
    syncAndWait();

    ASSERT_TRUE(rowsAtPublish);
    ASSERT_LT(*rowsAtPublish, count) << "the first list was complete before the second came";
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().driverBusy() && m_section->rows().size() == count - 2; },
                                stateDeadlineMs));
    EXPECT_EQ(listedNames().size(), std::size_t{count - 2});
    EXPECT_EQ(rowNames(), listedNames());
    EXPECT_EQ(m_section->title(), QStringLiteral("Held for review (998)"));
    EXPECT_TRUE(QTest::qWaitFor([this] { return m_section->findChildren<ReviewRow*>().size() == count - 2; }))
        << "rows of the deleted items are left";
}

// A click that reaches a row after the list dropped its item (pressed just before the pass ended, or from a
// context menu still open) acts on nothing.
TEST_F(ReviewSectionTest, ARowWhoseItemLeftTheListActsOnNothing) {
    holdThreeItems();
    int confirms = 0;
    section([&confirms](const QString&, std::function<void()>) { ++confirms; });
    QPointer<ReviewRow> gone = row(QStringLiteral("b.pdf"));
    ASSERT_TRUE(gone);
    const QPointer<QMenu> menu = gone->makeContextMenu();
    bool clicked = false;
    bool approvalStarted = false;
    onPublishOf(2, [&] {
        ASSERT_TRUE(gone) << "deleted inside the publish";
        clicked = true;
        gone->findChild<QPushButton*>(QStringLiteral("approve"))->click();
        gone->findChild<QPushButton*>(QStringLiteral("delete"))->click();
        for (QAction* action : menu->actions()) {
            action->trigger();
        }
        approvalStarted = controller().approvalInFlight(QStringLiteral("b.pdf"));
    });
    bucket->deleteObject("quarantine/b.pdf");
    bucket->deleteObject("quarantine/b.pdf.reason.json");
    syncAndWait();

    ASSERT_TRUE(clicked);
    EXPECT_FALSE(approvalStarted);
    EXPECT_EQ(dismissals, 0);
    EXPECT_EQ(confirms, 0);
    EXPECT_THAT(rowNames(), ElementsAre("a.pdf", "c.txt"));
}

// A reason that changes on the next pass is shown in place of the old one and wrapped anew: the row asks for two
// lines for a long one, one line again for a short one.
TEST_F(ReviewSectionTest, AChangedReasonIsShownAndWrappedAnew) {
    const auto holdWithReason = [this](const std::string& message) {
        bucket->putObject("quarantine/scan.pdf", "held");
        bucket->putObject("quarantine/scan.pdf.reason.json", R"({"code":"other","message":")" + message + R"("})");
        syncAndWait();
    };
    holdWithReason("Held by the scanner");
    section();
    m_section->show();
    ReviewRow* shown = row(QStringLiteral("scan.pdf"));
    ASSERT_NE(shown, nullptr);
    auto* reason = shown->findChild<ClampedLabel*>(QStringLiteral("reason"));
    const int oneLine = reason->fontMetrics().lineSpacing();
    const int width = MenuStyle::windowWidth;
    const int rowHeight = shown->heightForWidth(width);

    for (const auto& [message, lines] : {std::pair{std::string("Held by the scanner: the macros in this document "
                                                               "could not be checked, nor could its attachments"),
                                                   2},
                                         {std::string("Held by the scanner"), 1}}) {
        SCOPED_TRACE(message);
        holdWithReason(message);
        EXPECT_EQ(row(QStringLiteral("scan.pdf")), shown) << "the row is kept";
        EXPECT_EQ(reason->text().toStdString(), message);
        EXPECT_EQ(reason->lines(width / 2).size(), lines);
        const int expected = rowHeight + (lines - 1) * oneLine;
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown->heightForWidth(width) == expected; }))
            << shown->heightForWidth(width) << " for " << expected;
    }
}

} // namespace
} // namespace quandrel::testing
