#include "Quandrel/core/documents/ActivityEvent.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace quandrel {

namespace {

using nlohmann::json;
using Nanoseconds = std::chrono::sys_time<std::chrono::nanoseconds>;

constexpr std::array<std::pair<ActivityKind, std::string_view>, 3> kindNames{{
    {ActivityKind::uploadedInbox, "uploadedInbox"},
    {ActivityKind::resultInOutbox, "resultInOutbox"},
    {ActivityKind::movedToDone, "movedToDone"},
}};

// Event times are stored as seconds since 2001-01-01 00:00:00 UTC, the reference date of the files' first
// writer; this is that instant in seconds since 1970.
constexpr std::int64_t referenceDateOffset = 978'307'200;
constexpr std::int64_t nanosPerSecond = 1'000'000'000;
// Whole seconds since 1970 that still fit a signed 64-bit count of nanoseconds, with room for the fraction.
constexpr std::int64_t maxSecondsSince1970 = 9'200'000'000;

// Splits into whole seconds and a fraction so that times round-trip through the JSON number exactly: scaling the
// whole value by 10^9 in floating point would lose the nanoseconds.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::int64_t whole = nanos / nanosPerSecond;
    std::int64_t fraction = nanos % nanosPerSecond;
    if (fraction < 0) {
        whole -= 1;
        fraction += nanosPerSecond;
    }
    return static_cast<double>(whole - referenceDateOffset) +
           static_cast<double>(fraction) / static_cast<double>(nanosPerSecond);
}

std::chrono::system_clock::time_point timeFromSeconds(std::int64_t wholeSince2001, std::int64_t fractionNanos) {
    if (wholeSince2001 > maxSecondsSince1970 - referenceDateOffset ||
        wholeSince2001 < -maxSecondsSince1970 - referenceDateOffset) {
        throw ActivityEvent::DecodeError("Activity event time is out of range.");
    }
    const Nanoseconds time{
        std::chrono::nanoseconds((wholeSince2001 + referenceDateOffset) * nanosPerSecond + fractionNanos)};
    return std::chrono::round<std::chrono::system_clock::duration>(time);
}

std::chrono::system_clock::time_point timeFromJson(const json& value) {
    if (value.is_number_unsigned()) {
        const auto seconds = value.get<std::uint64_t>();
        if (seconds > static_cast<std::uint64_t>(maxSecondsSince1970)) {
            throw ActivityEvent::DecodeError("Activity event time is out of range.");
        }
        return timeFromSeconds(static_cast<std::int64_t>(seconds), 0);
    }
    if (value.is_number_integer()) {
        return timeFromSeconds(value.get<std::int64_t>(), 0);
    }
    if (!value.is_number_float()) {
        throw ActivityEvent::DecodeError("Activity event \"at\" is not a number.");
    }
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds) || std::fabs(seconds) > static_cast<double>(2 * maxSecondsSince1970)) {
        throw ActivityEvent::DecodeError("Activity event time is out of range.");
    }
    const double whole = std::floor(seconds);
    // seconds - whole is exact in binary floating point, so only the nanosecond rounding remains.
    const auto fraction = static_cast<std::int64_t>(std::llround((seconds - whole) * nanosPerSecond));
    return timeFromSeconds(static_cast<std::int64_t>(whole), fraction);
}

const json& requiredMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw ActivityEvent::DecodeError(std::string("Activity event has no \"") + key + "\".");
    }
    return *found;
}

std::string requiredText(const json& object, const char* key) {
    const json& value = requiredMember(object, key);
    if (!value.is_string()) {
        throw ActivityEvent::DecodeError(std::string("Activity event \"") + key + "\" is not a text.");
    }
    return value.get<std::string>();
}

} // namespace

std::string_view activityKindName(ActivityKind kind) {
    for (const auto& [candidate, name] : kindNames) {
        if (candidate == kind) {
            return name;
        }
    }
    return kindNames.front().second; // not reached: every enumerator is in the table
}

std::optional<ActivityKind> activityKindFromName(std::string_view name) {
    for (const auto& [kind, candidate] : kindNames) {
        if (candidate == name) {
            return kind;
        }
    }
    return std::nullopt;
}

void to_json(json& out, ActivityKind kind) {
    out = activityKindName(kind);
}

void from_json(const json& in, ActivityKind& kind) {
    if (!in.is_string()) {
        throw ActivityEvent::DecodeError("Activity kind is not a text.");
    }
    const auto& name = in.get_ref<const std::string&>();
    const auto parsed = activityKindFromName(name);
    if (!parsed) {
        throw ActivityEvent::DecodeError("Unknown activity kind \"" + name + "\".");
    }
    kind = *parsed;
}

void to_json(json& out, const ActivityEvent& event) {
    const double at = secondsSinceReferenceDate(event.at);
    out = json::object();
    out["id"] = event.id;
    out["kind"] = event.kind;
    out["name"] = event.name;
    // A whole number of seconds is written without a fraction, as the files' other writers do.
    if (at == std::floor(at)) {
        out["at"] = static_cast<std::int64_t>(at);
    } else {
        out["at"] = at;
    }
}

void from_json(const json& in, ActivityEvent& event) {
    if (!in.is_object()) {
        throw ActivityEvent::DecodeError("Activity event is not a JSON object.");
    }
    ActivityEvent decoded;
    decoded.id = requiredText(in, "id");
    requiredMember(in, "kind").get_to(decoded.kind);
    decoded.name = requiredText(in, "name");
    decoded.at = timeFromJson(requiredMember(in, "at"));
    event = std::move(decoded);
}

} // namespace quandrel
