/*
 * Decides what should happen to an object from the facts in the RouteInput, and moves nothing
 * itself. route() sorts by place first and sends only inbox objects on to routeInbox(). There the
 * checks run in a fixed order and the first that fails gives the reason, so an oversized file from
 * an unlisted device is reported as unknownDevice.
 */
#include "Quandrel/core/documents/Router.h"

#include "Quandrel/core/model/QuandrelPaths.h"

#include <algorithm>

namespace quandrel::Router {

RouteAction route(const RouteInput& input) {
    if (QuandrelPaths::isInternal(input.key)) {
        return RouteAction::ignore("internal object");
    }
    const auto folder = QuandrelPaths::folder(input.key);
    if (!folder) {
        return RouteAction::quarantine(QuarantineReasonCode::unknownSource,
                                       "Object landed outside inbox/outbox/archive/quarantine");
    }
    switch (*folder) {
    case Folder::outbox:
    case Folder::archive:
        return RouteAction::ignore(std::string(Folders::rawValue(*folder)) + " is not a wake path");
    case Folder::quarantine:
        if (input.routedByWorker) {
            return RouteAction::alreadyQuarantined(false, std::nullopt);
        }
        return RouteAction::alreadyQuarantined(
            true, QuarantineReason{QuarantineReasonCode::unknownSource, "Written directly to quarantine/"});
    case Folder::inbox:
        break;
    }
    return routeInbox(input);
}

RouteAction routeInbox(const RouteInput& input) {
    const Allowlist& allowlist = input.allowlist;
    // A sender is checked only when there is one, and passing does not replace the device and
    // signature checks that follow.
    if (input.emailSender && !allowlist.allowsEmailSender(*input.emailSender)) {
        return RouteAction::quarantine(QuarantineReasonCode::unknownSender, "Email sender is not allowed");
    }
    if (!input.deviceId) {
        return RouteAction::quarantine(QuarantineReasonCode::unsigned_, "Missing device id");
    }
    if (!allowlist.allowsDevice(*input.deviceId)) {
        return RouteAction::quarantine(QuarantineReasonCode::unknownDevice, "Device is not on the allowlist");
    }
    if (!input.signatureValid) {
        return RouteAction::quarantine(QuarantineReasonCode::unsigned_, "Invalid signature");
    }
    // The limit itself is allowed: with maxSizeBytes 1000, a size of 1000 passes and 1001 is held
    // back.
    if (input.size > allowlist.maxSizeBytes) {
        return RouteAction::quarantine(QuarantineReasonCode::tooLarge, "File too large");
    }
    if (!allowlist.allowsExtension(input.key)) {
        return RouteAction::quarantine(QuarantineReasonCode::disallowedType, "Extension not allowed");
    }
    // An absent head skips the content checks and is accepted; a head that is present but empty is
    // refused further down, with or without encryption.
    if (!input.headBytes) {
        return RouteAction::accept();
    }
    // With encryption on the head is ciphertext, so a signature in it would mean nothing.
    if (!allowlist.encryption && hasBlockedHead(*input.headBytes)) {
        return RouteAction::quarantine(QuarantineReasonCode::contentCheck, "Blocked executable signature");
    }
    if (input.headBytes->empty()) {
        return RouteAction::quarantine(QuarantineReasonCode::contentCheck, "empty file");
    }
    return RouteAction::accept();
}

bool hasBlockedHead(ByteView bytes) {
    return std::ranges::any_of(blockedHeads, [&](ByteView head) {
        // The length test must come first, because first() may not be asked for more bytes than
        // there are; content shorter than a signature does not match it.
        return bytes.size() >= head.size() && std::ranges::equal(bytes.first(head.size()), head);
    });
}

} // namespace quandrel::Router
