#pragma once

// The texts that stand for the cases of an enumeration in stored documents, looked up both ways.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quandrel {

template <class Enum, std::size_t N> struct RawValueTable {
    std::array<std::pair<Enum, std::string_view>, N> entries;

    constexpr std::string_view rawValue(Enum value) const {
        for (const auto& [candidate, raw] : entries) {
            if (candidate == value) {
                return raw;
            }
        }
        return {};
    }

    // Exact, case-sensitive match; any other text is none.
    constexpr std::optional<Enum> fromRaw(std::string_view raw) const {
        for (const auto& [value, candidate] : entries) {
            if (candidate == raw) {
                return value;
            }
        }
        return std::nullopt;
    }
};

} // namespace quandrel
