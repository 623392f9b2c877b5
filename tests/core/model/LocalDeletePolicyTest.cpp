#include "Quandrel/core/model/LocalDeletePolicy.h"

#include "SyncPrinting.h"

#include <gtest/gtest.h>

#include <vector>

namespace quandrel {
namespace {

using Ops = std::vector<SyncOp>;

TEST(LocalDeletePolicy, Apply) {
    const auto del = [](Folder folder, const char* name) { return SyncOp::deleteLocal(folder, name); };
    const SyncOp up = SyncOp::upload(Folder::inbox, "u");
    const SyncOp down = SyncOp::download(Folder::archive, "d");
    struct Case {
        const char* what;
        Ops input;
        std::int64_t threshold;
        Ops expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 3, {}},
        {"no deletions, negative threshold", {up, down}, -1, {up, down}},
        {"three stay in place",
         {up, del(Folder::outbox, "a"), del(Folder::outbox, "b"), down, del(Folder::outbox, "c")},
         3,
         {up, del(Folder::outbox, "a"), del(Folder::outbox, "b"), down, del(Folder::outbox, "c")}},
        {"four are folded, last, in their order",
         {del(Folder::outbox, "d"), up, del(Folder::outbox, "a"), del(Folder::outbox, "c"), down,
          del(Folder::outbox, "b")},
         3,
         {up, down, SyncOp::confirmLocalDeletes({"outbox/d", "outbox/a", "outbox/c", "outbox/b"})}},
        {"other folders' deletions dropped and not counted",
         {del(Folder::inbox, "i"), del(Folder::outbox, "a"), del(Folder::archive, "r"), del(Folder::quarantine, "q"),
          del(Folder::outbox, "b"), up},
         2,
         {del(Folder::outbox, "a"), del(Folder::outbox, "b"), up}},
        {"only other folders' deletions, zero threshold", {del(Folder::inbox, "i"), up}, 0, {up}},
        {"zero threshold folds one",
         {up, del(Folder::outbox, "a")},
         0,
         {up, SyncOp::confirmLocalDeletes({"outbox/a"})}},
        {"names are not normalised",
         {del(Folder::outbox, "A b"), del(Folder::outbox, "e\xcc\x81")},
         1,
         {SyncOp::confirmLocalDeletes({"outbox/A b", "outbox/e\xcc\x81"})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalDeletePolicy::apply(c.input, c.threshold), c.expected) << c.what;
    }
}

} // namespace
} // namespace quandrel
