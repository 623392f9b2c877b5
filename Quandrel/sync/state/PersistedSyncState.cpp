/*
 * Turns the sync records, the activity events and the kept screenshots into compact JSON text and
 * back. The encoders build a JSON document and dump it. The decoders parse without exceptions,
 * then convert the members with helpers that throw, and turn those throws into an empty result
 * before they return. A bad entry is therefore not skipped: it rejects the form being read.
 */
#include "Quandrel/sync/state/PersistedSyncState.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace quandrel {

namespace {

using nlohmann::json;

// The files' first writer escaped every "/" inside strings. In compact JSON a "/" can only stand inside a
// string, so escaping every one of them leaves the structure alone.
std::string dumpWithEscapedSlashes(const json& document) {
    // With `replace`, bytes that are not valid UTF-8 are written as U+FFFD; the default handler
    // would throw and the save would be lost.
    const std::string compact = document.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(compact.size());
    for (char c : compact) {
        // The key inbox/a.txt is stored as inbox\/a.txt, which a JSON parser reads back as the
        // same string.
        if (c == '/') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::optional<json> parseJson(std::string_view bytes) {
    // The last argument turns parse exceptions off: malformed text gives a discarded value
    // instead.
    json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    return document;
}

// The first `limit` elements of a JSON array, each read by `decode`, which may throw json::exception; none when
// the text is no array or any element is unreadable.
template <typename T, typename Decode>
std::optional<std::vector<T>> decodeArray(std::string_view bytes, std::size_t limit, Decode decode) {
    const auto document = parseJson(bytes);
    if (!document || !document->is_array()) {
        return std::nullopt;
    }
    std::vector<T> values;
    try {
        for (const json& element : *document) {
            // Elements past the limit are decoded too and then dropped, so with a limit of 5 a bad
            // seventh element still rejects the array.
            T value = decode(element);
            if (values.size() < limit) {
                values.push_back(std::move(value));
            }
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return values;
}

// Throws FileStampDecodeError for any member that is not a stamp.
StampMap stampMap(const json& object) {
    // items() would also walk an array, with the indexes as keys, so anything but an object is
    // turned away first.
    if (!object.is_object()) {
        throw FileStampDecodeError("Stamp map is not a JSON object.");
    }
    StampMap stamps;
    for (const auto& [key, value] : object.items()) {
        stamps.emplace(key, value.get<FileStamp>());
    }
    return stamps;
}

// Throws json::exception for anything but an object of strings.
std::map<std::string, std::string> textMap(const json& object) {
    if (!object.is_object()) {
        // Thrown as the library's own type error, so that decode() handles it in the same catch as
        // a member of the wrong type.
        throw json::type_error::create(302, "not an object", &object);
    }
    return object.get<std::map<std::string, std::string>>();
}

RecordsPairing recordsPairing(const json& object) {
    if (!object.is_object()) {
        throw json::type_error::create(302, "not an object", &object);
    }
    // All three members are required: at() throws for a missing one, get() for one that is not a
    // string.
    return RecordsPairing{object.at("endpoint").get<std::string>(), object.at("bucket").get<std::string>(),
                          object.at("accountId").get<std::string>()};
}

} // namespace

std::string PersistedSyncState::encode() const {
    json document = json::object();
    // Both are written even when empty, because decode() recognises the current form by the
    // presence of the two.
    document["files"] = files;
    document["held"] = held;
    if (pairing) {
        document["pairing"] = {
            {"endpoint", pairing->endpoint}, {"bucket", pairing->bucket}, {"accountId", pairing->accountId}};
    }
    // Left out when empty; decode() reads the absent member as an empty map, so the state still
    // compares equal after a round trip.
    if (!folders.empty()) {
        document["folders"] = folders;
    }
    return dumpWithEscapedSlashes(document);
}

std::optional<PersistedSyncState> PersistedSyncState::decode(std::string_view bytes) {
    const auto document = parseJson(bytes);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    const auto files = document->find("files");
    const auto held = document->find("held");
    if (files != document->end() && held != document->end()) {
        try {
            // A throw from any part below discards this state whole, stamps already read included,
            // and the flat attempt starts again from the document.
            PersistedSyncState state{stampMap(*files), stampMap(*held), std::nullopt, {}};
            if (const auto pairing = document->find("pairing"); pairing != document->end()) {
                state.pairing = recordsPairing(*pairing);
            }
            if (const auto folders = document->find("folders"); folders != document->end()) {
                state.folders = textMap(*folders);
            }
            return state;
        } catch (const FileStampDecodeError&) {
            // Not the current form; the flat form below may still read it.
        } catch (const json::exception&) {
            // Likewise.
        }
    }
    try {
        // A document of the current form that failed above comes here too, and passes only if
        // every top-level member reads as a stamp. An empty object also passes, as a state without
        // records.
        return PersistedSyncState{stampMap(*document), {}, std::nullopt, {}};
    } catch (const FileStampDecodeError&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

namespace ActivityFile {

// Writes all the events it is given; the limit applies only when reading.
std::string encode(const std::vector<ActivityEvent>& events) {
    json document = json::array();
    for (const ActivityEvent& event : events) {
        document.push_back(event);
    }
    return dumpWithEscapedSlashes(document);
}

std::optional<std::vector<ActivityEvent>> decode(std::string_view bytes) {
    // decodeArray() catches only json::exception, so the event's own error is caught here.
    try {
        return decodeArray<ActivityEvent>(bytes, readLimit,
                                          [](const json& element) { return element.get<ActivityEvent>(); });
    } catch (const ActivityEvent::DecodeError&) {
        return std::nullopt;
    }
}

} // namespace ActivityFile

namespace KeptScreenshotsFile {

std::string encode(const std::vector<KeptScreenshot>& screenshots) {
    json document = json::array();
    for (const KeptScreenshot& kept : screenshots) {
        document.push_back({{"name", kept.name}, {"note", kept.note}, {"sourceApp", kept.sourceApp}});
    }
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::vector<KeptScreenshot>> decode(std::string_view bytes) {
    // No limit here: keep() and forget() save back the list they read, so an entry cut off in
    // reading would vanish from the file.
    return decodeArray<KeptScreenshot>(bytes, std::numeric_limits<std::size_t>::max(), [](const json& element) {
        return KeptScreenshot{element.at("name").get<std::string>(), element.at("note").get<std::string>(),
                              element.at("sourceApp").get<std::string>()};
    });
}

} // namespace KeptScreenshotsFile

} // namespace quandrel
