/*
 * Checks whether an incoming object is ignored, accepted, quarantined with a reason or left as
 * already quarantined. Router::route decides by the key first, and inbox keys go on to the sender,
 * device, signature, size, type and content rules, which Router::routeInbox applies in a fixed
 * order with the first failure giving the reason. The helpers build an input that passes, and each
 * case alters a fresh one, so a row shows the effect of its own changes.
 */
#include "Quandrel/core/documents/Router.h"

#include <gtest/gtest.h>

#include <functional>

namespace quandrel {
namespace {

using Code = QuarantineReasonCode;

Allowlist allowlist(bool encryption = false) {
    Allowlist list;
    list.allowedDevices = {{"mac-1", "Work Mac", DeviceKind::macApp, "2025-03-01T14:05:09Z"}};
    list.allowedEmailSenders = {{std::nullopt, "example.com", std::nullopt}};
    list.allowedExtensions = {".pdf", ".bin"};
    list.maxSizeBytes = 1000;
    list.encryption = encryption;
    return list;
}

// An inbox object that passes every rule; each case changes one thing.
RouteInput signedPdf() {
    // The size equals the limit of 1000 set in allowlist(), so accepting this input also shows
    // that the limit itself is allowed. The fields are set by position and depend on their order
    // in RouteInput.
    return {"inbox/a.pdf", 1000, "mac-1", true, false, allowlist(), Bytes{'%', 'P', 'D', 'F'}, std::nullopt};
}

TEST(Router, RoutesByFolderBeforeLookingAtTheObject) {
    const auto quarantined = [](Code code, std::string message) {
        return RouteAction::quarantine(code, std::move(message));
    };
    struct Case {
        std::string key;
        bool routedByWorker;
        RouteAction expected;
    };
    // Internal keys are tested before folders, so "quarantine/a.pdf.reason.json" is ignored rather
    // than reported as quarantined. The folder name must match whole: "inboxes/a.pdf" is an
    // unknown source. For an object in quarantine, routedByWorker decides whether a reason is
    // attached, but it does not exempt an inbox key from the inbox rules.
    for (const Case& c : {
             Case{".quandrel/allowlist.json", false, RouteAction::ignore("internal object")},
             Case{"inbox/.keep", false, RouteAction::ignore("internal object")},
             Case{"quarantine/a.pdf.reason.json", false, RouteAction::ignore("internal object")},
             Case{"outbox/result.txt", false, RouteAction::ignore("outbox is not a wake path")},
             Case{"archive/a.pdf", false, RouteAction::ignore("archive is not a wake path")},
             Case{"done/x.pdf", false, RouteAction::ignore("archive is not a wake path")},
             Case{"quarantine/a.pdf", false,
                  RouteAction::alreadyQuarantined(
                      true, QuarantineReason{Code::unknownSource, "Written directly to quarantine/"})},
             Case{"quarantine/a.pdf", true, RouteAction::alreadyQuarantined(false, std::nullopt)},
             Case{"misc/a.pdf", false,
                  quarantined(Code::unknownSource, "Object landed outside inbox/outbox/archive/quarantine")},
             Case{"inboxes/a.pdf", false,
                  quarantined(Code::unknownSource, "Object landed outside inbox/outbox/archive/quarantine")},
             Case{"inbox/a.pdf", false, RouteAction::accept()},
             Case{"inbox/a.exe", true, quarantined(Code::disallowedType, "Extension not allowed")},
         }) {
        RouteInput input = signedPdf();
        input.key = c.key;
        input.routedByWorker = c.routedByWorker;
        EXPECT_EQ(Router::route(input), c.expected) << c.key;
    }
}

TEST(Router, InboxRulesApplyInOrder) {
    struct Case {
        std::string name;
        std::function<void(RouteInput&)> change;
        std::optional<QuarantineReason> reason; // none: accepted
    };
    // Rows with two faults pin the order of the rules, because the reason returned belongs to the
    // earlier one. An invalid signature together with size 1001 reports the signature, not the
    // size.
    const std::vector<Case> cases{
        {"everything fine", [](RouteInput&) {}, std::nullopt},
        {"allowed sender", [](RouteInput& in) { in.emailSender = "Ann@EXAMPLE.com"; }, std::nullopt},
        // The sender is tested first: an unknown sender wins over a missing device id.
        {"unknown sender",
         [](RouteInput& in) {
             in.emailSender = "eve@elsewhere.org";
             in.deviceId.reset();
         },
         QuarantineReason{Code::unknownSender, "Email sender is not allowed"}},
        {"allowed sender, no device id",
         [](RouteInput& in) {
             in.emailSender = "ann@example.com";
             // An absent id and an empty one differ: no id gives "Missing device id", while "" is
             // looked up and gives "Device is not on the allowlist".
             in.deviceId.reset();
         },
         QuarantineReason{Code::unsigned_, "Missing device id"}},
        {"unknown device, bad signature",
         [](RouteInput& in) {
             in.deviceId = "mac-2";
             in.signatureValid = false;
         },
         QuarantineReason{Code::unknownDevice, "Device is not on the allowlist"}},
        {"empty device id", [](RouteInput& in) { in.deviceId = ""; },
         QuarantineReason{Code::unknownDevice, "Device is not on the allowlist"}},
        {"invalid signature, too large",
         [](RouteInput& in) {
             in.signatureValid = false;
             in.size = 1001;
         },
         QuarantineReason{Code::unsigned_, "Invalid signature"}},
        {"too large, wrong type",
         [](RouteInput& in) {
             // One byte over the limit of 1000 is enough to fail.
             in.size = 1001;
             in.key = "inbox/a.exe";
         },
         QuarantineReason{Code::tooLarge, "File too large"}},
        {"wrong type, executable head",
         [](RouteInput& in) {
             in.key = "inbox/a.exe";
             // These two bytes alone are a blocked head, so the content rule would refuse the
             // object too if the type rule did not answer first.
             in.headBytes = Bytes{0x4D, 0x5A};
         },
         QuarantineReason{Code::disallowedType, "Extension not allowed"}},
        {"no head", [](RouteInput& in) { in.headBytes.reset(); }, std::nullopt},
        {"windows executable",
         [](RouteInput& in) {
             in.headBytes = Bytes{0x4D, 0x5A, 0x90, 0x00};
         },
         QuarantineReason{Code::contentCheck, "Blocked executable signature"}},
        {"windows executable, encrypted",
         [](RouteInput& in) {
             in.headBytes = Bytes{0x4D, 0x5A, 0x90, 0x00};
             // Encryption switches off the signature match on the head, but not the test for an
             // empty file, as the last row shows.
             in.allowlist.encryption = true;
         },
         std::nullopt},
        {"empty head", [](RouteInput& in) { in.headBytes = Bytes{}; },
         QuarantineReason{Code::contentCheck, "empty file"}},
        {"empty head, encrypted",
         [](RouteInput& in) {
             // A head that is present but empty means an empty file; a head that is absent skips
             // the content rule and the object is accepted.
             in.headBytes = Bytes{};
             in.allowlist.encryption = true;
         },
         QuarantineReason{Code::contentCheck, "empty file"}},
    };
    for (const Case& c : cases) {
        RouteInput input = signedPdf();
        c.change(input);
        const RouteAction expected =
            c.reason ? RouteAction::quarantine(c.reason->code, c.reason->message) : RouteAction::accept();
        EXPECT_EQ(Router::routeInbox(input), expected) << c.name;
        // For inbox keys the folder step must add nothing, so both entry points have to give the
        // same action.
        EXPECT_EQ(Router::route(input), expected) << c.name;
    }
}

TEST(Router, BlockedHeadsMatchOnlyWholeSignaturesAtTheStart) {
    struct Case {
        Bytes bytes;
        bool blocked;
    };
    // A signature matches as a prefix: bytes after it do not matter, but a truncated, shifted or
    // reordered one is not a match. Empty input is not blocked here, since routeInbox reports it
    // separately as "empty file".
    for (const Case& c : {
             Case{{0x7F, 0x45, 0x4C, 0x46, 0x02}, true},
             Case{{0x4D, 0x5A}, true},
             Case{{0xCF, 0xFA, 0xED, 0xFE}, true},
             Case{{0xCE, 0xFA, 0xED, 0xFE, 0x07}, true},
             Case{{0xCA, 0xFE, 0xBA, 0xBE}, true},
             Case{{0x7F, 0x45}, false},
             Case{{0x4D}, false},
             Case{{0xCA, 0xFE, 0xBA}, false},
             Case{{0x00, 0x4D, 0x5A}, false},
             Case{{0xFE, 0xED, 0xFA, 0xCF}, false},
             Case{{}, false},
         }) {
        EXPECT_EQ(Router::hasBlockedHead(c.bytes), c.blocked) << ::testing::PrintToString(c.bytes);
    }
}

} // namespace
} // namespace quandrel
