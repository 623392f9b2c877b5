/*
 * Checks what becomes of local deletions that a sync plan asks for. LocalDeletePolicy::apply works
 * on one plan: it drops deletions outside the outbox, lets up to a threshold of outbox deletions
 * run and folds a larger number into one confirmation. Gathering adds memory across passes,
 * holding new deletions until no further ones have arrived for an interval, so that removals
 * trickling in are counted together. Its result therefore depends on the order and times of the
 * calls, and heldBack tells what the latest pass withheld.
 */
#include "Quandrel/core/model/LocalDeletePolicy.h"

#include "SyncPrinting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quandrel {
namespace {

using Ops = std::vector<SyncOp>;

TEST(LocalDeletePolicy, Apply) {
    const auto del = [](Folder folder, const char* name) { return SyncOp::deleteLocal(folder, name); };
    // Bystanders placed between the deletions, which show that other operations survive and keep
    // their relative order.
    const SyncOp up = SyncOp::upload(Folder::inbox, "u");
    const SyncOp down = SyncOp::download(Folder::archive, "d");
    struct Case {
        const char* what;
        Ops input;
        std::int64_t threshold;
        Ops expected;
    };
    // The threshold is the largest number that still runs in place: with 3, three deletions stay
    // and four are folded. In the row with threshold 2 there are five deletions, but just the two
    // in the outbox count, so they run. Folding puts the confirmation after the remaining
    // operations.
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

// Removals seen over several passes: each step is one pass at a time (seconds) with the outbox names whose
// objects are gone, and what the gathering makes of them.
TEST(LocalDeletePolicy, GatheringCountsRemovalsThatArriveWithinTheIntervalTogether) {
    using namespace std::chrono_literals;
    struct Pass {
        int atSeconds;
        std::vector<const char*> removed;
        // "run": the deletions run; "hold": held back; "ask": folded into one confirmation; "none": no deletion.
        const char* outcome;
    };
    struct Case {
        const char* what;
        std::vector<Pass> passes;
    };
    // The wait restarts when a new name appears: with names arriving at 0, 15 and 30 s, the
    // deletions are held at 49 s and run at 50 s. Names that have left the plan still count, so
    // "e" alone is asked about after "a" to "d", though the confirmation lists "e" only. A pass
    // without deletions ends that gathering. After the clock jumps from 100 back to 10, the wait
    // is measured from 10 and ends at 30.
    const std::vector<Case> cases = {
        {"four at once are asked about at once", {{0, {"a", "b", "c", "d"}, "ask"}}},
        {"one by one: held while they arrive, then asked about together",
         {{0, {"a"}, "hold"}, {2, {"a", "b"}, "hold"}, {4, {"a", "b", "c"}, "hold"}, {6, {"a", "b", "c", "d"}, "ask"},
          {8, {"a", "b", "c", "d", "e"}, "ask"}, {40, {"a", "b", "c", "d", "e"}, "ask"}}},
        {"fewer than four run once the interval has been quiet",
         {{0, {"a"}, "hold"}, {15, {"a", "b"}, "hold"}, {30, {"a", "b", "c"}, "hold"}, {49, {"a", "b", "c"}, "hold"},
          {50, {"a", "b", "c"}, "run"}, {51, {}, "none"}}},
        {"after a quiet interval a new gathering begins",
         {{0, {"a", "b"}, "hold"}, {20, {"a", "b"}, "run"}, {25, {"c", "d"}, "hold"}, {45, {"c", "d"}, "run"}}},
        {"removals gone to the Trash still count while the gathering lasts",
         {{0, {"a", "b", "c", "d"}, "ask"}, {5, {"e"}, "ask"}, {30, {"e"}, "ask"}, {31, {}, "none"},
          {32, {"f"}, "hold"}, {52, {"f"}, "run"}}},
        {"a clock set back holds no longer than the interval",
         {{100, {"a"}, "hold"}, {10, {"a"}, "hold"}, {30, {"a"}, "run"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One object lives through the passes of a case, since it carries the names and times seen
        // so far; a new case must start without them.
        LocalDeletePolicy::Gathering gathering(20s);
        for (const Pass& pass : c.passes) {
            SCOPED_TRACE("at " + std::to_string(pass.atSeconds) + " s");
            // The upload is in each pass and must come through even while the deletions are held.
            Ops input{SyncOp::upload(Folder::inbox, "u")};
            std::vector<std::string> keys;
            for (const char* name : pass.removed) {
                input.push_back(SyncOp::deleteLocal(Folder::outbox, name));
                keys.push_back(std::string("outbox/") + name);
            }
            const std::string outcome = pass.outcome;
            Ops expected{SyncOp::upload(Folder::inbox, "u")};
            // "hold" and "none" both leave just the upload in the expected plan, so they are told
            // apart by heldBack below.
            if (outcome == "run") {
                expected = input;
            } else if (outcome == "ask") {
                expected.push_back(SyncOp::confirmLocalDeletes(keys));
            }
            const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(pass.atSeconds));
            EXPECT_EQ(gathering.apply(input, 3, now), expected);
            // Asked after apply, because it describes that pass: the held keys in plan order, or
            // nothing once they run, are folded or are absent.
            EXPECT_EQ(gathering.heldBack(), outcome == "hold" ? keys : std::vector<std::string>{});
        }
    }
}

} // namespace
} // namespace quandrel
