// A stream handed to a consumer beside its feeder: in order whatever the pieces, and nothing past a failure.

#include "Quandrel/core/util/BackgroundBlocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace quandrel {
namespace {

constexpr BackgroundBlocks::Shape shape{10, 16, 2};

Bytes counting(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    return data;
}

// Feeds `data` in pieces of `piece` bytes.
void feedInPieces(BackgroundBlocks& blocks, ByteView data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
        blocks.feed(data.subspan(at, std::min(piece, data.size() - at)));
    }
}

TEST(BackgroundBlocks, TheConsumerGetsTheStreamInOrderItsStartOnTheFeedersThread) {
    const Bytes data = counting(1000);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{1000}}) {
        SCOPED_TRACE(piece);
        Bytes consumed;
        std::vector<std::thread::id> threads;
        BackgroundBlocks blocks(shape, [&](ByteView bytes) {
            consumed.insert(consumed.end(), bytes.begin(), bytes.end());
            threads.push_back(std::this_thread::get_id());
        });
        // Twice: after a drain the next stream starts on the feeder's thread again.
        for (int stream = 0; stream < 2; ++stream) {
            consumed.clear();
            threads.clear();
            feedInPieces(blocks, data, piece);
            blocks.drain();
            EXPECT_EQ(consumed, data);
            ASSERT_FALSE(threads.empty());
            // A piece that does not fit in the start goes into blocks whole.
            EXPECT_EQ(threads.front() == std::this_thread::get_id(), piece <= shape.inlineBytes);
            EXPECT_NE(threads.back(), std::this_thread::get_id()) << "the rest was consumed by the feeder";
        }
    }
}

TEST(BackgroundBlocks, AFailedBlockEndsTheStreamUntilItIsDroppedOrDrained) {
    const Bytes data = counting(400);
    std::size_t blocksSeen = 0;
    Bytes consumed;
    BackgroundBlocks blocks(shape, [&](ByteView bytes) {
        if (++blocksSeen == 4) {
            throw std::runtime_error("the disk is full");
        }
        consumed.insert(consumed.end(), bytes.begin(), bytes.end());
    });

    // The failure reaches the feeder while it feeds, or at the latest when it drains.
    EXPECT_THROW(
        {
            feedInPieces(blocks, data, 5);
            blocks.drain();
        },
        std::runtime_error);
    // Nothing after the failed block was consumed: what was is the stream's start, whole.
    EXPECT_EQ(consumed, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(consumed.size())));
    EXPECT_LT(consumed.size(), data.size());

    // Dropped: a new stream goes through from its start.
    blocks.drop();
    consumed.clear();
    blocksSeen = 100;
    feedInPieces(blocks, data, 5);
    blocks.drain();
    EXPECT_EQ(consumed, data);
}

} // namespace
} // namespace quandrel
