#pragma once

// What the menu window asks of the rest of the application: opening the other windows, the review section and
// quitting. The application fills these in; an empty member leaves its row doing nothing.

#include <functional>

class QWidget;

namespace quandrel {

struct MenuHooks {
    std::function<void()> openSettings;                  // "Settings…"
    std::function<void()> openLog;                       // "Details…"
    std::function<QWidget*(QWidget* parent)> makeReviewSection; // the "Held for review" section
    std::function<void()> quit;                          // "Quit Quandrel"
};

} // namespace quandrel
