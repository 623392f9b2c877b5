/*
 * Checks that sync operations compare by kind, folders and exact name, which the planner and
 * delete policy tests rely on when they compare whole plans. It also pins how a confirmation
 * derives its count from its list of names.
 */
#include "Quandrel/core/model/SyncOp.h"

#include "SyncPrinting.h"

#include <gtest/gtest.h>

#include <vector>

namespace quandrel {
namespace {

TEST(SyncOp, EqualityNeedsSameCaseAndPayload) {
    EXPECT_EQ(SyncOp::upload(Folder::inbox, "a"), SyncOp::upload(Folder::inbox, "a"));
    // The payloads are equal, so the kind of operation alone must tell these apart.
    EXPECT_NE(SyncOp::upload(Folder::inbox, "a"), SyncOp::download(Folder::inbox, "a"));
    EXPECT_NE(SyncOp::deleteLocal(Folder::outbox, "a"), SyncOp::deleteRemote(Folder::outbox, "a"));
    EXPECT_NE(SyncOp::conflict(Folder::inbox, "a"), SyncOp::conflict(Folder::outbox, "a"));
    EXPECT_NE(SyncOp::upload(Folder::inbox, "a"), SyncOp::upload(Folder::inbox, "A"));
    // Exact text: a composed and a decomposed "é" are different names.
    EXPECT_NE(SyncOp::upload(Folder::inbox, "\xc3\xa9"), SyncOp::upload(Folder::inbox, "e\xcc\x81"));
    EXPECT_EQ(SyncOp::moveLocal(Folder::inbox, Folder::archive, "a"),
              SyncOp::moveLocal(Folder::inbox, Folder::archive, "a"));
    EXPECT_NE(SyncOp::moveLocal(Folder::inbox, Folder::archive, "a"),
              SyncOp::moveLocal(Folder::archive, Folder::inbox, "a"));
}

TEST(SyncOp, ConfirmLocalDeletesCountsItsNamesInOrder) {
    auto op = SyncOp::confirmLocalDeletes({"outbox/a", "outbox/b"});
    // Fatal on purpose, because the next line dereferences the pointer that as returns for this
    // kind.
    ASSERT_TRUE(op.is<SyncOp::ConfirmLocalDeletes>());
    EXPECT_EQ(op.as<SyncOp::ConfirmLocalDeletes>()->count, 2);
    EXPECT_EQ(op, SyncOp::confirmLocalDeletes({"outbox/a", "outbox/b"}));
    EXPECT_NE(op, SyncOp::confirmLocalDeletes({"outbox/b", "outbox/a"}));
    // Built by hand with a count that disagrees with its two names, to show that the count takes
    // part in equality.
    EXPECT_NE(op, (SyncOp{SyncOp::ConfirmLocalDeletes{3, {"outbox/a", "outbox/b"}}}));
    EXPECT_EQ(SyncOp::confirmLocalDeletes({}).as<SyncOp::ConfirmLocalDeletes>()->count, 0);
}

} // namespace
} // namespace quandrel
