#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quandrel {

// What a recent-activity entry reports.
enum class ActivityKind {
    uploadedInbox,  // a file went up to the bucket's inbox
    resultInOutbox, // a result came down from the bucket's outbox
    movedToDone,    // a file reached the archive
};

// The raw value, which is also the case name: "uploadedInbox", "resultInOutbox", "movedToDone".
std::string_view activityKindName(ActivityKind kind);
// The kind whose raw value is exactly `name` (case-sensitive), or none.
std::optional<ActivityKind> activityKindFromName(std::string_view name);

// One recent-activity entry. Rows in the interface are keyed by `id`.
struct ActivityEvent {
    // Reading an event (or a kind) from JSON failed; the text says which member was wrong.
    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    std::string id; // a UUID in its upper-case 36-character form, new for every event (Uuid::random)
    ActivityKind kind = ActivityKind::uploadedInbox;
    std::string name; // the relative name of the file
    std::chrono::system_clock::time_point at;

    bool operator==(const ActivityEvent&) const = default;
};

// JSON: {"id": text, "kind": raw value, "name": text, "at": seconds since 2001-01-01 00:00:00 UTC}. All four keys
// are required when reading; other keys are ignored. Reading throws ActivityEvent::DecodeError on any bad input,
// including a time outside what a time point can hold.
void to_json(nlohmann::json& out, ActivityKind kind);
void from_json(const nlohmann::json& in, ActivityKind& kind);
void to_json(nlohmann::json& out, const ActivityEvent& event);
void from_json(const nlohmann::json& in, ActivityEvent& event);

} // namespace quandrel
