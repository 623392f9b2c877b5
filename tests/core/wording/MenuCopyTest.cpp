/*
 * Fixes the exact wording of the menu's status line, the trash confirmation and the quarantine
 * reasons, so that a changed character fails a test. The status cases also check how MenuStatus
 * values compare, since a status carries a file count only when syncing. For quarantine, a known
 * code decides first, then the detail text, then a general line; the detail goes through its own
 * rewording, which is tested separately at the end.
 */
#include "Quandrel/core/wording/MenuStatus.h"
#include "Quandrel/core/wording/QuarantineCopy.h"
#include "Quandrel/core/wording/StatusCopy.h"
#include "Quandrel/core/wording/TrashConfirmCopy.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quandrel;

TEST(StatusCopyTitle, WordsEveryStatus) {
    // The number is left out at zero and below, the singular is used for 1 alone, and the largest
    // std::int64_t is written out in full without overflowing.
    const std::pair<MenuStatus, std::string> cases[] = {
        {MenuStatus::syncing(0), "Syncing…"},
        {MenuStatus::syncing(-3), "Syncing…"},
        {MenuStatus::syncing(1), "Syncing 1 file…"},
        {MenuStatus::syncing(2), "Syncing 2 files…"},
        {MenuStatus::syncing(12), "Syncing 12 files…"},
        {MenuStatus::syncing(std::numeric_limits<std::int64_t>::max()), "Syncing 9223372036854775807 files…"},
        {MenuStatus::upToDate(), "Up to date"},
        {MenuStatus::offline(), "Offline – will sync later"},
        {MenuStatus::needsAttention(), "Needs attention"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(StatusCopy::title(status), text);
    }
    // The typographic characters are the real ones, not ASCII stand-ins.
    EXPECT_EQ(StatusCopy::title(MenuStatus::syncing(0)), "Syncing\u2026");
    EXPECT_EQ(StatusCopy::title(MenuStatus::offline()), "Offline \u2013 will sync later");
}

TEST(MenuStatusEquality, ComparesCaseAndSyncingCount) {
    EXPECT_EQ(MenuStatus::syncing(2), MenuStatus::syncing(2));
    EXPECT_NE(MenuStatus::syncing(2), MenuStatus::syncing(3));
    // The case takes part in the comparison, not just the count: syncing with nothing to count is
    // still not up to date.
    EXPECT_NE(MenuStatus::syncing(0), MenuStatus::upToDate());
    EXPECT_NE(MenuStatus::offline(), MenuStatus::needsAttention());
    EXPECT_EQ(MenuStatus::offline(), MenuStatus::offline());
    EXPECT_EQ(MenuStatus::syncing(7).kind(), MenuStatus::Case::syncing);
    EXPECT_EQ(MenuStatus::syncing(7).count(), 7);
}

TEST(TrashConfirmCopyTexts, CountTheFilesAndNameTheButtons) {
    EXPECT_EQ(TrashConfirmCopy::title(1), "Move 1 file to Trash?");
    // Unlike the syncing title, this one prints every number it is given, so 0 and -1 appear as
    // they are, with the plural.
    EXPECT_EQ(TrashConfirmCopy::title(0), "Move 0 files to Trash?");
    EXPECT_EQ(TrashConfirmCopy::title(3), "Move 3 files to Trash?");
    EXPECT_EQ(TrashConfirmCopy::title(-1), "Move -1 files to Trash?");
    EXPECT_EQ(TrashConfirmCopy::detail, "Inbox files stay put. Confirmed files go to Trash, not a permanent delete.");
    EXPECT_EQ(TrashConfirmCopy::confirm, "Move to Trash");
    EXPECT_EQ(TrashConfirmCopy::cancel, "Keep files");
}

TEST(QuarantineCopyReason, KnownCodesWinThenTheDetailThenTheGeneralLine) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt code;
        Opt detail;
        std::string text;
    };
    // An unknown code does not hide the detail, and the detail is still reworded: code "x" with
    // "HMAC signature mismatch" gives the signing line. An empty detail counts as missing and
    // leads to the general line, but a single space is kept as text.
    const Case cases[] = {
        {"unsigned", std::nullopt, "Not signed by your devices"},
        {"unknown_device", "ignored", "Not signed by your devices"},
        {"too_large", "File is 90 MB", "File is too large"},
        {"disallowed_type", std::nullopt, "This file type isn\u2019t allowed"},
        {"content_check", std::nullopt, "Blocked for safety"},
        {"unknown_source", std::nullopt, "Came from an unknown source"},
        {"unknown_sender", std::nullopt, "Sender isn\u2019t allowed"},
        // Codes compare exactly: anything else falls back to the detail.
        {"Too_Large", std::nullopt, "Needs a look before the bot sees it"},
        {"too_large ", "Over the limit", "Over the limit"},
        {"x", "HMAC signature mismatch", "Not signed by your devices"},
        {"malware", "Looks like malware", "Looks like malware"},
        {std::nullopt, "Looks like malware", "Looks like malware"},
        {std::nullopt, "", "Needs a look before the bot sees it"},
        {std::nullopt, std::nullopt, "Needs a look before the bot sees it"},
        {"", " ", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.value_or("<none>") + " / " + c.detail.value_or("<none>"));
        EXPECT_EQ(QuarantineCopy::reason(c.code, c.detail), c.text);
    }
}

TEST(QuarantineCopyDetailText, SpeaksOfSigningInAnyCase) {
    // A keyword anywhere in the detail replaces the whole text with the signing line. Without one
    // the text comes back unchanged, its capitals and non-ASCII letters included.
    const std::pair<std::string, std::string> cases[] = {
        {"Missing DEVICE-ID header", "Not signed by your devices"},
        {"object is Unsigned", "Not signed by your devices"},
        {"bad SIGNATURE", "Not signed by your devices"},
        {"device id unknown", "device id unknown"}, // no hyphen: not the keyword
        {"Größe überschritten", "Größe überschritten"},
        {"", ""},
    };
    for (const auto& [detail, text] : cases) {
        EXPECT_EQ(QuarantineCopy::detailText(detail), text) << detail;
    }
}
