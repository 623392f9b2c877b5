/*
 * Fixes the stored form of activity events, the merging of a new event into the recent list, the
 * display lines and the UUID text. Events go through nlohmann::json in both directions, with times
 * held as seconds relative to the start of 2001. Decoding is strict about the four members and
 * reports bad input as ActivityEvent::DecodeError, which the mutation test also demands for
 * damaged documents. The event and ids helpers build lists with equal times and reduce them to
 * their ids, so the merge table can be written as plain strings.
 */
#include "Quandrel/core/wording/ActivityCopy.h"
#include "Quandrel/core/documents/ActivityEvent.h"
#include "Quandrel/core/documents/ActivityLog.h"
#include "Quandrel/core/util/Uuid.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

using namespace quandrel;
using nlohmann::json;
using namespace std::chrono;

namespace {

// Midnight UTC, the zero point of the stored "at" values.
const system_clock::time_point referenceDate = sys_days{year{2001} / January / 1};

// The time is fixed, so two events made with the same arguments compare equal and tests state only
// what differs.
ActivityEvent event(std::string id, ActivityKind kind = ActivityKind::uploadedInbox, std::string name = "a.pdf") {
    return ActivityEvent{std::move(id), kind, std::move(name), referenceDate + seconds(700'000'000)};
}

std::vector<std::string> ids(const std::vector<ActivityEvent>& list) {
    std::vector<std::string> result;
    for (const auto& e : list) {
        result.push_back(e.id);
    }
    return result;
}

} // namespace

TEST(ActivityEventJson, WritesTheFourKeysWithKindNameAndReferenceDateSeconds) {
    struct Case {
        ActivityKind kind;
        const char* raw;
    };
    for (const Case c :
         {Case{ActivityKind::uploadedInbox, "uploadedInbox"}, Case{ActivityKind::resultInOutbox, "resultInOutbox"},
          Case{ActivityKind::movedToDone, "movedToDone"}}) {
        const ActivityEvent e{"9F1C0A52-3B7D-4E0A-8C61-2D5F9A0B7E13", c.kind, "outbox/r 1.txt",
                              referenceDate + milliseconds(1500)};
        const json j = e;
        // Compares parsed values, so the order of keys does not matter, but an additional key
        // would fail.
        EXPECT_EQ(j, json::parse(std::string(R"({"id":"9F1C0A52-3B7D-4E0A-8C61-2D5F9A0B7E13","kind":")") + c.raw +
                                 R"(","name":"outbox/r 1.txt","at":1.5})"));
        EXPECT_EQ(j.get<ActivityEvent>(), e);
    }
    // A whole number of seconds has no fraction in the file; times before 2001 are negative.
    EXPECT_EQ(json(event("x")).at("at").dump(), "700000000");
    EXPECT_EQ(json(ActivityEvent{"x", ActivityKind::movedToDone, "n", referenceDate - milliseconds(250)})["at"], -0.25);
}

TEST(ActivityEventJson, ReadsTimesAsSecondsSince2001) {
    const auto read = [](const std::string& at) {
        return json::parse(R"({"id":"i","kind":"movedToDone","name":"n","at":)" + at + "}").get<ActivityEvent>().at;
    };
    EXPECT_EQ(read("0"), referenceDate);
    EXPECT_EQ(read("0.0"), referenceDate);
    // 1970 to 2001 is 11323 days, and 11323 * 86400 = 978307200, so this value lands on the
    // clock's own epoch.
    EXPECT_EQ(read("-978307200"), system_clock::time_point{});
    EXPECT_EQ(read("1.5"), referenceDate + milliseconds(1500));
    // Near the edge of a 64-bit nanosecond clock, which ends about 9.22e9 seconds after 1970:
    // 8000000000 + 978307200 = 8978307200 still fits.
    EXPECT_EQ(read("8000000000"), referenceDate + seconds(8'000'000'000));
    EXPECT_EQ(read("-8000000000"), referenceDate - seconds(8'000'000'000));
}

TEST(ActivityEventJson, FractionalTimesSurviveAReadWriteCycleExactly) {
    // Stored lists are read, merged and written again after every pass; the times must not drift. (Within a few
    // months of 2001 a double is finer than a nanosecond, so only times from then on can round-trip exactly.)
    for (const double at :
         {1e8 + 0.1, 700000000.123456, 791234567.987654321, -1e8 - 0.000001, 1e9 + 0.5, 4102444800.0000005}) {
        SCOPED_TRACE(at);
        const json stored = {{"id", "i"}, {"kind", "uploadedInbox"}, {"name", "n"}, {"at", at}};
        const json written = stored.get<ActivityEvent>();
        // Exact equality is intended; a tolerance would hide a small drift that adds up over
        // repeated rewrites.
        EXPECT_EQ(written.at("at").get<double>(), at);
    }
}

TEST(ActivityEventJson, RejectsMissingKeysWrongTypesAndUnknownKinds) {
    const json valid = json::parse(R"({"id":"I","kind":"uploadedInbox","name":"a.pdf","at":12.5})");
    ASSERT_NO_THROW(valid.get<ActivityEvent>());

    std::vector<json> bad;
    // Every key is tried twice, once absent and once null, since neither may pass for a default.
    for (const char* key : {"id", "kind", "name", "at"}) {
        json missing = valid;
        missing.erase(key);
        bad.push_back(missing);
        json null = valid;
        null[key] = nullptr;
        bad.push_back(null);
    }
    // Each entry replaces one member of a valid event. The last four are real numbers, refused
    // because the time would not fit the clock; converting them unchecked would overflow.
    for (const auto& [key, value] : std::vector<std::pair<const char*, json>>{
             {"kind", "uploaded"},
             {"kind", "UploadedInbox"},
             {"kind", 0},
             {"id", 5},
             {"name", json::array({"a"})},
             {"at", "12.5"},
             {"at", true},
             {"at", 1e300},
             {"at", -1e300},
             {"at", 9'300'000'000'000'000'000u},
             {"at", -9'000'000'000'000'000'000},
         }) {
        json changed = valid;
        changed[key] = value;
        bad.push_back(changed);
    }
    // Wrong outer shapes: a valid event wrapped in an array, and a bare string. Looking up members
    // in either must still end in the typed error.
    bad.push_back(json::array({valid}));
    bad.push_back("uploadedInbox");

    for (const auto& j : bad) {
        SCOPED_TRACE(j.dump());
        EXPECT_THROW(j.get<ActivityEvent>(), ActivityEvent::DecodeError);
    }
    // Keys beyond the four are ignored when reading.
    json extra = valid;
    extra["note"] = "x";
    EXPECT_EQ(extra.get<ActivityEvent>(), valid.get<ActivityEvent>());
}

TEST(ActivityEventJson, MutatedInputEitherDecodesOrThrowsTheTypedError) {
    // The two seeds differ in key order, in an escaped slash and in a fractional against a whole
    // time, so mutation starts from different forms.
    const std::vector<std::string> valid = {
        R"({"id":"9F1C0A52-3B7D-4E0A-8C61-2D5F9A0B7E13","kind":"resultInOutbox","name":"outbox\/r.txt","at":791234567.25})",
        R"({"at":0,"name":"inbox/a b.pdf","kind":"movedToDone","id":"X"})",
    };
    int decoded = 0;
    int rejected = 0;
    std::uint64_t seed = 0x51ed;
    for (const auto& input : valid) {
        for (const auto& mutant : quandrel::testing::mutations(input, seed++, 3000)) {
            // With exceptions turned off, a syntax error gives a discarded value instead of a
            // throw.
            const json parsed = json::parse(mutant, nullptr, false);
            if (parsed.is_discarded()) {
                continue; // not JSON at all: the reader's error, before any event is decoded
            }
            try {
                const auto e = parsed.get<ActivityEvent>();
                // Whatever decodes must also be writable and read back equal, odd names and times
                // included.
                EXPECT_EQ(json(e).get<ActivityEvent>(), e);
                ++decoded;
            } catch (const ActivityEvent::DecodeError&) {
                // This handler comes first, so only other exceptions, such as a json type error
                // that slipped through, reach the next one and fail the test.
                ++rejected;
            } catch (const std::exception& error) {
                ADD_FAILURE() << "unexpected " << error.what() << " for " << mutant;
            }
        }
    }
    // Both counts must rise, otherwise the loop could pass without having tried one of the two
    // outcomes.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(rejected, 0);
}

TEST(ActivityKindNames, AreExactAndCaseSensitive) {
    EXPECT_EQ(activityKindName(ActivityKind::resultInOutbox), "resultInOutbox");
    EXPECT_EQ(activityKindFromName("movedToDone"), ActivityKind::movedToDone);
    // An unknown name gives an empty optional here; turning that into an error is left to the
    // event decoder.
    EXPECT_EQ(activityKindFromName("movedtodone"), std::nullopt);
    EXPECT_EQ(activityKindFromName(""), std::nullopt);
}

TEST(ActivityLogMerge, PutsTheNewEventFirstReplacesItsIdAndKeepsFive) {
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::string added;
        std::vector<std::string> after;
    };
    // The rule behind the table: remove every entry with the new id, put the new event first, cut
    // to five. Adding "3" to 1 2 3 4 5 leaves 1 2 4 5, then gives 3 1 2 4 5, so nothing falls off
    // the end.
    const Case cases[] = {
        {"empty list", {}, "N", {"N"}},
        {"sixth distinct event drops the oldest", {"1", "2", "3", "4", "5"}, "N", {"N", "1", "2", "3", "4"}},
        {"known id moves to the front", {"1", "2", "3", "4", "5"}, "3", {"3", "1", "2", "4", "5"}},
        {"repeated ids of a stored list all go", {"1", "N", "2", "N"}, "N", {"N", "1", "2"}},
        {"over-long stored list is cut", {"1", "2", "3", "4", "5", "6", "7"}, "7", {"7", "1", "2", "3", "4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ActivityEvent> list;
        for (const auto& id : c.before) {
            // Stored entries get another kind and name than the added one, so an older event with
            // the same id cannot pass for it.
            list.push_back(event(id, ActivityKind::resultInOutbox, "old"));
        }
        const auto added = event(c.added, ActivityKind::movedToDone, "new");
        const auto merged = ActivityLog::merge(added, list);
        EXPECT_EQ(ids(merged), c.after);
        EXPECT_EQ(merged.front(), added); // the new event itself, not the older one with its id
    }
}

TEST(ActivityCopyLine, NamesTheFileInTheKindsWording) {
    EXPECT_EQ(ActivityCopy::line(ActivityKind::uploadedInbox, "a b.pdf"), "Uploaded a b.pdf");
    EXPECT_EQ(ActivityCopy::line(ActivityKind::resultInOutbox, "sub/r.txt"), "Result in outbox · sub/r.txt");
    EXPECT_EQ(ActivityCopy::line(ActivityKind::movedToDone, "x.md"), "Moved x.md to archive");
}

TEST(UuidText, IsVersion4InUpperCaseCanonicalForm) {
    Bytes counting(16);
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<std::uint8_t>(i);
    }
    // Two bytes change: byte 6 gets 4 as its upper half (06 becomes 46), and byte 8 gets 10 as its
    // top two bits (08 becomes 88). With all bits set, the same bytes become 4F and BF.
    EXPECT_EQ(Uuid::fromRandomBytes(counting), "00010203-0405-4607-8809-0A0B0C0D0E0F");
    EXPECT_EQ(Uuid::fromRandomBytes(Bytes(16, 0xff)), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    // Exactly 16 bytes are required; a shorter buffer is refused, not padded.
    EXPECT_THROW(Uuid::fromRandomBytes(Bytes(15, 0)), std::invalid_argument);

    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = Uuid::random();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a repeated id would leave fewer than 200.
    EXPECT_EQ(seen.size(), 200u);
}
