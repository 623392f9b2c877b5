#pragma once

#include <cstdint>

namespace quandrel {

// What the menu-bar glyph and the menu header show of the sync state.
class MenuStatus {
public:
    enum class Case {
        syncing,        // a pass is running; count() is the number of operations it planned (0 until planned)
        upToDate,       // nothing to do and nothing to look at
        offline,        // the bucket was unreachable; the next pass tries again
        needsAttention, // an error, a pending Trash confirmation or items held for review
    };

    static MenuStatus syncing(std::int64_t count) { return MenuStatus(Case::syncing, count); }
    static MenuStatus upToDate() { return MenuStatus(Case::upToDate, 0); }
    static MenuStatus offline() { return MenuStatus(Case::offline, 0); }
    static MenuStatus needsAttention() { return MenuStatus(Case::needsAttention, 0); }

    Case kind() const { return m_case; }
    // The planned operations of a running pass; 0 for every other case.
    std::int64_t count() const { return m_count; }

    // Same case and, for syncing, the same count (the other cases always hold 0).
    bool operator==(const MenuStatus&) const = default;

private:
    MenuStatus(Case kind, std::int64_t count) : m_case(kind), m_count(count) {}

    Case m_case;
    std::int64_t m_count;
};

} // namespace quandrel
