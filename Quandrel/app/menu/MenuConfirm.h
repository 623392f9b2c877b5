#pragma once

// The question before a review item is deleted: a modal alert shown 0.4 s after the menu window closed, one at a
// time, with a trail of "review-delete" lines in the program log for support.

#include <QString>

#include <functional>

namespace quandrel::MenuConfirm {

// Writes one program-log line: "[<UTC time>] review-delete <text>\n".
void logLine(const QString& text);

// True while an alert of this namespace is on screen (main thread only).
bool alertIsUp();

// Schedules the question for the item `name` and returns at once. `onConfirm` runs later on the main thread,
// only when the user chooses "Delete".
void confirmReviewDelete(const QString& name, std::function<void()> onConfirm);

// Shows the alert modally and returns true when the confirm button was chosen. A second alert while one is up is
// skipped and counts as a refusal.
bool runConfirmAlert(const QString& message, const QString& informative, const QString& confirmTitle);

} // namespace quandrel::MenuConfirm
