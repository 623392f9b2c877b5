#pragma once

// The routing rules for one bucket object: ignored, quarantined with a reason, recognised as already
// quarantined, or accepted for the bot. Pure; the object's facts come in through RouteInput.

#include "Quandrel/core/documents/Allowlist.h"
#include "Quandrel/core/util/Bytes.h"
#include "Quandrel/core/documents/QuarantineReason.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quandrel {

struct RouteInput {
    std::string key;
    std::int64_t size = 0;
    std::optional<std::string> deviceId;
    bool signatureValid = false;
    // The storage-side worker itself put the object where it is.
    bool routedByWorker = false;
    Allowlist allowlist;
    // The first bytes of the content, when known.
    std::optional<Bytes> headBytes;
    // The sender address of an object that arrived by e-mail.
    std::optional<std::string> emailSender;
};

struct RouteAction {
    struct Ignore {
        std::string why;
        bool operator==(const Ignore&) const = default;
    };
    struct Quarantine {
        QuarantineReason reason;
        bool operator==(const Quarantine&) const = default;
    };
    struct AlreadyQuarantined {
        bool notify = false;
        std::optional<QuarantineReason> reason;
        bool operator==(const AlreadyQuarantined&) const = default;
    };
    struct Accept {
        bool operator==(const Accept&) const = default;
    };

    using Case = std::variant<Ignore, Quarantine, AlreadyQuarantined, Accept>;

    Case value;

    static RouteAction ignore(std::string why) { return {Ignore{std::move(why)}}; }
    static RouteAction quarantine(QuarantineReasonCode code, std::string message) {
        return {Quarantine{{code, std::move(message)}}};
    }
    static RouteAction alreadyQuarantined(bool notify, std::optional<QuarantineReason> reason) {
        return {AlreadyQuarantined{notify, std::move(reason)}};
    }
    static RouteAction accept() { return {Accept{}}; }

    template <typename T> bool is() const { return std::holds_alternative<T>(value); }
    template <typename T> const T* as() const { return std::get_if<T>(&value); }

    bool operator==(const RouteAction&) const = default;
};

namespace Router {

namespace detail {
inline constexpr std::uint8_t elfHead[] = {0x7F, 0x45, 0x4C, 0x46};
inline constexpr std::uint8_t dosHead[] = {0x4D, 0x5A};
inline constexpr std::uint8_t machO64Head[] = {0xCF, 0xFA, 0xED, 0xFE};
inline constexpr std::uint8_t machO32Head[] = {0xCE, 0xFA, 0xED, 0xFE};
inline constexpr std::uint8_t universalHead[] = {0xCA, 0xFE, 0xBA, 0xBE};
} // namespace detail

// Heads of executables: ELF, DOS/Windows, 64-bit Mach-O, 32-bit Mach-O, universal binaries.
inline constexpr std::array<ByteView, 5> blockedHeads{ByteView(detail::elfHead), ByteView(detail::dosHead),
                                                      ByteView(detail::machO64Head), ByteView(detail::machO32Head),
                                                      ByteView(detail::universalHead)};

RouteAction route(const RouteInput& input);

// The rules for an object of the inbox: a quarantine or accept.
RouteAction routeInbox(const RouteInput& input);

// True when the bytes begin with a whole signature of blockedHeads.
bool hasBlockedHead(ByteView bytes);

} // namespace Router

} // namespace quandrel
