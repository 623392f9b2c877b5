/*
 * Tests the allowlist document and the three questions asked of it: whether a device, an email
 * sender or a file name is allowed. A shared valid document is decoded, or copied and damaged in
 * one place, and decoding must then give the expected value or AllowlistDecodeError. The matching
 * tests mostly build an Allowlist directly, which lets them hold entries in chosen spellings. The
 * running theme there is that the asked-for address or extension is lower-cased while the stored
 * entry is compared as written, so an entry with capitals matches nothing.
 */
#include "Quandrel/core/documents/Allowlist.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace quandrel {
namespace {

using nlohmann::json;

// The base for most tests, which copy it before changing it. It holds lenient cases on purpose:
// createdAt is kept as plain text, so "yesterday" and an empty text are accepted, and a sender may
// have any of its members absent or null.
const json validDocument = json::parse(R"({
    "version": 3,
    "allowedDevices": [
        {"id": "mac-1", "label": "Work Mac", "kind": "mac-app", "createdAt": "2025-03-01T14:05:09Z"},
        {"id": "bot", "label": "Bot", "kind": "bot-helper", "createdAt": "yesterday"},
        {"id": "cli", "label": "Setup", "kind": "setup-cli", "createdAt": ""}
    ],
    "allowedEmailSenders": [
        {"email": "ann@example.com", "label": "Ann"},
        {"domain": "corp.example", "email": null},
        {"label": "x"}
    ],
    "allowedExtensions": [".pdf", ".PNG", ".txt"],
    "maxSizeBytes": 26214400,
    "encryption": true
})");

} // namespace

// Readable failure output: the document form.
void PrintTo(const Allowlist& allowlist, std::ostream* out) {
    *out << allowlist.toJson().dump();
}

namespace {

// Sets only the extensions; the other members keep their defaults.
Allowlist withExtensions(std::vector<std::string> extensions) {
    Allowlist allowlist;
    allowlist.allowedExtensions = std::move(extensions);
    return allowlist;
}

TEST(Allowlist, DecodesEveryMember) {
    const Allowlist allowlist = Allowlist::decode(validDocument.dump());
    Allowlist expected;
    expected.version = 3;
    expected.allowedDevices = {{"mac-1", "Work Mac", DeviceKind::macApp, "2025-03-01T14:05:09Z"},
                               {"bot", "Bot", DeviceKind::botHelper, "yesterday"},
                               {"cli", "Setup", DeviceKind::setupCli, ""}};
    // The second sender has a null email in the document, which decodes to the same empty optional
    // as a missing one.
    expected.allowedEmailSenders = {AllowedEmailSender{"ann@example.com", std::nullopt, "Ann"},
                                    AllowedEmailSender{std::nullopt, "corp.example", std::nullopt},
                                    AllowedEmailSender{std::nullopt, std::nullopt, "x"}};
    expected.allowedExtensions = {".pdf", ".PNG", ".txt"};
    expected.maxSizeBytes = 26214400;
    expected.encryption = true;
    EXPECT_EQ(allowlist, expected);
}

TEST(Allowlist, WritesMemberNamesAndLeavesOutAbsentSenderMembers) {
    const Allowlist allowlist = Allowlist::decode(validDocument.dump());
    const json written = allowlist.toJson();
    // The whole object is compared, so writing the empty email back as null would fail here.
    EXPECT_EQ(written["allowedEmailSenders"][1], json::parse(R"({"domain": "corp.example"})"));
    EXPECT_EQ(written["allowedEmailSenders"][2], json::parse(R"({"label": "x"})"));
    EXPECT_EQ(written["allowedDevices"][1]["kind"], "bot-helper");
    EXPECT_EQ(Allowlist::decode(written.dump()), allowlist);
}

TEST(Allowlist, ReadingFailsOnMissingKeysWrongTypesAndUnknownKinds) {
    std::vector<std::pair<std::string, json>> broken;
    // All six top-level keys are required, and all four of a device below; sender members are not
    // tried because they are optional.
    for (const char* key :
         {"version", "allowedDevices", "allowedEmailSenders", "allowedExtensions", "maxSizeBytes", "encryption"}) {
        json document = validDocument;
        document.erase(key);
        broken.emplace_back(std::string("without ") + key, document);
    }
    for (const char* key : {"id", "label", "kind", "createdAt"}) {
        json document = validDocument;
        document["allowedDevices"][0].erase(key);
        broken.emplace_back(std::string("device without ") + key, document);
    }
    // Each value is JSON text put in at the pointer, hence the escaped quotes around strings.
    // Sizes must be written as integers, so 2.0 fails although it is whole, and
    // 18446744073709551615 fails because it is 2^64 - 1, beyond a signed 64-bit number. Flags must
    // be real booleans: neither 1 nor "true" counts.
    const std::vector<std::pair<std::string, std::string>> changes{
        {"/maxSizeBytes", "1.5"},
        {"/maxSizeBytes", "2.0"},
        {"/maxSizeBytes", "\"10\""},
        {"/maxSizeBytes", "18446744073709551615"},
        {"/version", "null"},
        {"/encryption", "1"},
        {"/encryption", "\"true\""},
        {"/allowedDevices", "{}"},
        {"/allowedDevices/0/kind", "\"server\""},
        {"/allowedDevices/0/kind", "\"Mac-App\""},
        {"/allowedDevices/0/id", "7"},
        {"/allowedDevices/1", "\"bot\""},
        {"/allowedEmailSenders/0/email", "5"},
        {"/allowedEmailSenders/2", "null"},
        {"/allowedExtensions/0", "3"},
    };
    for (const auto& [pointer, value] : changes) {
        json document = validDocument;
        // Assigning through a pointer replaces the existing value, so just this one member differs
        // from the valid document.
        document[json::json_pointer(pointer)] = json::parse(value);
        broken.emplace_back(pointer + " = " + value, document);
    }
    for (const auto& [name, document] : broken) {
        EXPECT_THROW(Allowlist::decode(document.dump()), AllowlistDecodeError) << name;
    }
    // Failures of the text as a whole: empty or cut-off input, text after a complete value, and
    // well-formed JSON whose root is not an object.
    for (const std::string text : {"", "[]", "null", "{", "{\"version\": 1} trailing", "\"allowlist\""}) {
        EXPECT_THROW(Allowlist::decode(text), AllowlistDecodeError) << text;
    }
}

TEST(Allowlist, ReadingIgnoresUnknownKeysAndTakesTheLargestSize) {
    json document = validDocument;
    document["note"] = "written by hand";
    document["allowedDevices"][0]["extra"] = {1, 2};
    // The upper limit of the signed 64-bit range must arrive unchanged; a detour through double
    // would round it.
    document["maxSizeBytes"] = std::numeric_limits<std::int64_t>::max();
    // The version is only carried along: a negative number decodes like any other.
    document["version"] = -1;
    const Allowlist allowlist = Allowlist::decode(document.dump());
    EXPECT_EQ(allowlist.maxSizeBytes, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(allowlist.version, -1);
    EXPECT_EQ(allowlist.allowedDevices.size(), 3u);
}

TEST(Allowlist, DecodingMutatedDocumentsEitherSucceedsOrThrowsItsOwnError) {
    int decoded = 0;
    for (const auto& mutant : testing::mutations(validDocument.dump(), 1104, 4000)) {
        try {
            // There is no handler for other exception types, so one of those leaves the loop and
            // GoogleTest reports the test as failed.
            Allowlist::decode(mutant);
            ++decoded;
        } catch (const AllowlistDecodeError&) {
        }
    }
    // Some mutants (changed letters inside texts) still decode; the test is that nothing else escapes.
    EXPECT_GT(decoded, 0);
}

TEST(Allowlist, AllowsDeviceByExactId) {
    const Allowlist allowlist = Allowlist::decode(validDocument.dump());
    EXPECT_TRUE(allowlist.allowsDevice("mac-1"));
    EXPECT_FALSE(allowlist.allowsDevice("MAC-1"));
    EXPECT_FALSE(allowlist.allowsDevice(""));
    Allowlist emptyId;
    emptyId.allowedDevices.push_back({"", "nameless", DeviceKind::macApp, ""});
    // An empty id gets no special treatment: it is refused above because no entry has it, and
    // accepted here because one does.
    EXPECT_TRUE(emptyId.allowsDevice(""));
    EXPECT_FALSE(Allowlist{}.allowsDevice("mac-1"));
}

TEST(Allowlist, AllowsEmailSenderByLowerCasedAddressOrDomain) {
    Allowlist allowlist;
    allowlist.allowedEmailSenders = {
        {"ann@example.com", std::nullopt, std::nullopt},
        {"Bob@Example.com", std::nullopt, std::nullopt},
        {std::nullopt, "corp.example", std::nullopt},
        {std::nullopt, std::nullopt, "label only"},
    };
    struct Case {
        std::string sender;
        bool allowed;
    };
    for (const Case& c : {
             Case{"ann@example.com", true},
             Case{"ANN@Example.COM", true},
             Case{"Bob@Example.com", false}, // stored addresses are not lower-cased
             Case{"eve@CORP.example", true},
             Case{"eve@@corp.example", true},
             Case{"eve@corp.example@", true},
             Case{"corp.example", true}, // no "@": its own domain
             Case{"eve@sub.corp.example", false},
             Case{"eve@example.com", false},
             Case{"", false},
             Case{"@@", false},
         }) {
        EXPECT_EQ(allowlist.allowsEmailSender(c.sender), c.allowed) << c.sender;
    }
    // The same rule on a decoded list, where the domain entry has a null email beside it.
    EXPECT_TRUE(Allowlist::decode(validDocument.dump()).allowsEmailSender("x@corp.example"));
}

TEST(Allowlist, AllowsExtensionByLowerCasedTypeOfLastComponent) {
    // Mixed on purpose: ".PNG" can match nothing, because the name's extension is lower-cased
    // first, and "." is there for names that end in a dot.
    const Allowlist pdfAndUpper = withExtensions({".pdf", ".gz", ".PNG", "."});
    struct Case {
        std::string name;
        bool allowed;
    };
    // Only the last component counts, and in it only the part from the last dot:
    // "inbox/archive.tar.gz" is judged by ".gz", and the dot in "inbox.pdf/README" belongs to a
    // directory. "inbox/name." has the extension ".", which the list contains.
    for (const Case& c : {
             Case{"inbox/Report.PDF", true},
             Case{"report.pdf", true},
             Case{"inbox/archive.tar.gz", true},
             Case{"inbox/photo.png", false}, // stored ".PNG" is compared as written
             Case{"inbox/photo.PNG", false},
             Case{"inbox/name.", true},
             Case{"inbox/.env", false},
             Case{"inbox/README", false},
             Case{"inbox.pdf/README", false},
             Case{"inbox/", false},
             Case{"", false},
         }) {
        EXPECT_EQ(pdfAndUpper.allowsExtension(c.name), c.allowed) << c.name;
    }
    // "*" admits every name tried, even an empty one or one without an extension, so it cannot
    // depend on finding an extension first.
    const Allowlist everything = withExtensions({"*"});
    for (const char* name : {"inbox/.env", "inbox/README", "", "inbox/a.exe"}) {
        EXPECT_TRUE(everything.allowsExtension(name)) << name;
    }
    // An empty list refuses; it does not mean that there is no restriction.
    EXPECT_FALSE(Allowlist{}.allowsExtension("a.pdf"));
}

} // namespace
} // namespace quandrel
