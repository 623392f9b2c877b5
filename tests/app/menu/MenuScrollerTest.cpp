// How the menu's growing sections share the room a screen-high window leaves them.

#include "Quandrel/app/menu/MenuScroller.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quandrel {
namespace {

// Checks how a given height is split among sections from their wants and floors, first against
// worked cases and then over a range of rooms.
TEST(MenuScrollerShares, SmallWantsAreMetAndTheRestShareEvenlyAboveTheirFloors)
{
    struct Case {
        const char* what;
        std::vector<int> wants;
        std::vector<int> floors;
        int room;
        std::vector<int> expected;
    };
    // In the second case an even share of 600 is 200; the short list takes only its 90, and the
    // other two split the remaining 510 into 255 each.
    const Case cases[] = {
        {"two long lists split evenly", {4000, 6000}, {60, 60}, 600, {300, 300}},
        {"a short list keeps all it wants", {4000, 90, 6000}, {60, 60, 60}, 600, {255, 90, 255}},
        {"everything fits", {100, 200}, {60, 60}, 600, {100, 200}},
        {"no room still keeps the floors", {4000, 6000}, {60, 60}, 50, {60, 60}},
        {"a floor above the even share", {4000, 6000, 30}, {60, 60, 30}, 100, {60, 60, 30}},
        {"one section takes the whole room", {5000}, {60}, 512, {512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> shares = MenuScroller::shares(c.wants, c.floors, c.room);
        EXPECT_EQ(shares, c.expected);
    }
}

TEST(MenuScrollerShares, NeverGiveOutMoreThanTheRoomOnceTheFloorsFit)
{
    const std::vector<int> wants{1000, 333, 2000, 17, 400};
    const std::vector<int> floors{60, 60, 60, 17, 60};
    // Starts at 257, the sum of the floors, and stays below the 3750 wanted in all, so the room
    // must be used up exactly, including what an uneven division leaves over.
    for (int room = 257; room < 2000; room += 97) {
        const std::vector<int> shares = MenuScroller::shares(wants, floors, room);
        const int given = std::accumulate(shares.begin(), shares.end(), 0);
        EXPECT_LE(given, room) << room;
        EXPECT_EQ(given, room) << room << ": the room is used up";
    }
}

} // namespace
} // namespace quandrel
