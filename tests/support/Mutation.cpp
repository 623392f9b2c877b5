/*
 * Makes each mutant from a fresh copy of the valid input, by one to four random edits in a row.
 * One generator, seeded once per call, feeds every draw, so a change to one case or to the token
 * table can alter all the mutants that follow. An edit may leave the text as it was, so a mutant
 * can still equal the valid input.
 */
#include "support/Mutation.h"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>

namespace quandrel::testing {

namespace {

// The first token needs its length given, or the view would stop at the NUL and be empty.
constexpr std::array<std::string_view, 14> kInteresting = {
    std::string_view("\0", 1), "\xff", "\x80", "%", "\"", "{", "}", "[", "]", "/", "..", ":", "\xe2\x80", "-1"};

std::string mutateOnce(std::string text, std::mt19937_64& rng) {
    // Gives 0 to bound - 1; without the check, a bound of 0 would wrap to the largest size_t.
    auto pick = [&](std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng);
    };
    switch (pick(8)) {
    case 0: // bit flip
        if (!text.empty()) {
            text[pick(text.size())] ^= static_cast<char>(1u << pick(8));
        }
        break;
    case 1: // random byte
        if (!text.empty()) {
            text[pick(text.size())] = static_cast<char>(pick(256));
        }
        break;
    case 2: // insert random bytes
        text.insert(pick(text.size() + 1), std::string(1 + pick(4), static_cast<char>(pick(256))));
        break;
    case 3: // delete a span
        if (!text.empty()) {
            auto at = pick(text.size());
            // The cap keeps the span inside the text: at position 15 of 20 bytes, min(16, 5) gives
            // a length of 1 to 5.
            text.erase(at, 1 + pick(std::min<std::size_t>(16, text.size() - at)));
        }
        break;
    case 4: // truncate
        text.resize(pick(text.size() + 1));
        break;
    case 5: { // duplicate a span
        if (!text.empty()) {
            auto at = pick(text.size());
            auto length = 1 + pick(std::min<std::size_t>(32, text.size() - at));
            text.insert(pick(text.size() + 1), text.substr(at, length));
        }
        break;
    }
    case 6: { // swap two bytes
        if (text.size() > 1) {
            std::swap(text[pick(text.size())], text[pick(text.size())]);
        }
        break;
    }
    default: // splice an interesting token
        text.insert(pick(text.size() + 1), kInteresting[pick(kInteresting.size())]);
        break;
    }
    return text;
}

} // namespace

std::vector<std::string> mutations(const std::string& valid, std::uint64_t seed, int count) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    // A negative count would turn into a huge size here and make reserve throw.
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string mutant = valid;
        auto rounds = 1 + std::uniform_int_distribution<int>(0, 3)(rng);
        for (int r = 0; r < rounds; ++r) {
            mutant = mutateOnce(std::move(mutant), rng);
        }
        out.push_back(std::move(mutant));
    }
    return out;
}

} // namespace quandrel::testing
