// Bucket keys that try to reach outside their folder, or that no file system takes as a name, placed under every
// prefix a pass reads. Whatever a pass makes of them, it must create, change or remove nothing outside the sync
// folder, and keys that can be ignored must not stop the sync of the ordinary files beside them.

#include "sync/DriverHarness.h"
#include "sync/Fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> prefixes{"inbox/", "outbox/", "archive/", "quarantine/", "done/"};

struct HostileCase {
    const char* name;
    std::vector<std::string> names; // placed under every prefix
    // The pass must still sync the ordinary files; false where the listing itself cannot be read.
    bool passSucceeds;
    // Local files that the odd keys must give, being names that the file system takes.
    std::vector<std::string> synced = {};
};

void PrintTo(const HostileCase& hostile, std::ostream* out) {
    *out << hostile.name;
}

const std::string longName(300, 'n');
const std::string longestName = std::string(251, 'm') + ".txt"; // exactly 255 bytes, still a valid name

const std::vector<HostileCase> cases{
    {"dot segments",
     {"..", ".", "../escaped.txt", "../../escaped.txt", "../../../../../../tmp/escaped.txt", "a/../../escaped.txt",
      "./x", "..."},
     true},
    {"slashes inside names",
     {"sub/x.txt", "/rooted.txt", "//double.txt", "sub/", "deep/er/x.txt", "..\\windows.txt"},
     true},
    {"leading dots", {".hidden", ".keep", ".DS_Store", ".quandrel", "x.reason.json"}, true},
    {"long names", {longName, longName + "/x", longestName}, true, {"outbox/" + longestName, "inbox/" + longestName}},
    // Kept exactly as listed: a trimmed key would name an object that does not exist, and its 404 would stop
    // every pass.
    {"white space at the ends",
     {"trailing.txt ", "trailing-newline.txt\n", " leading.txt"},
     true,
     {"outbox/trailing.txt ", "outbox/trailing-newline.txt\n", "outbox/ leading.txt"}},
    {"line breaks and tabs inside names",
     {"tab\tname.txt", "new\nline.txt", "carriage\rreturn.txt"},
     true,
     {"outbox/tab\tname.txt", "outbox/new\nline.txt", "archive/carriage\rreturn.txt"}},
    // XML 1.0 cannot carry these characters, even as references: listed with encoded keys, they are names that
    // the rules drop, and the files beside them still sync.
    {"control characters", {"bell\x07.txt", "escape\x1b[2J.txt", "\x01"}, true},
    // Encoded in the listing, decoded back to the very key.
    {"characters that the encoding escapes",
     {"a+b c%41.txt", "100%.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"},
     true,
     {"outbox/a+b c%41.txt", "outbox/100%.txt", "outbox/caf\xc3\xa9 \xe2\x82\xac.txt"}},
};

class HostileKeysTest : public ::testing::TestWithParam<HostileCase> {
protected:
    TempDir dir;
    DriverWorld world{dir.path()};
    fs::path home = std::getenv("HOME");

    void SetUp() override {
        // Decoys where an escaping name would land.
        for (const auto* name : {"escaped.txt", "x", "x.txt", "rooted.txt"}) {
            writeFile(dir.path() / name, "decoy");
            writeFile(dir.path() / "outside" / name, "decoy");
        }
        fs::create_directories(home / ".local/share/Trash/files");
        fs::create_directories(home / ".quandrel");
    }

    std::map<std::string, std::string> outside() const {
        auto picture = treePicture(dir.path(), {world.root});
        for (const auto& [path, entry] : treePicture(home, {home / ".quandrel", home / ".local/share/Trash"})) {
            picture["~/" + path] = entry;
        }
        return picture;
    }
};

TEST_P(HostileKeysTest, PassesTouchNothingOutsideTheSyncFolder) {
    const auto& hostile = GetParam();
    for (const auto& prefix : prefixes) {
        for (const auto& name : hostile.names) {
            world.server->putObject(prefix + name, "hostile " + prefix + name);
            world.server->putObject(prefix + name + ".reason.json", R"({"code":"unsigned","message":"x"})");
        }
    }
    world.server->putObject("outbox/ok.txt", "an ordinary result");
    writeFile(world.root / "inbox/mine.txt", "an ordinary upload");
    const auto before = outside();

    bool succeeded = true;
    for (int pass = 0; pass < 3; ++pass) {
        try {
            world.pass();
        } catch (const std::exception& error) {
            succeeded = false;
            if (hostile.passSucceeds) {
                ADD_FAILURE() << "pass " << pass << " failed: " << error.what();
            }
        }
        if (!world.driver->pendingTrash().empty()) {
            world.driver->confirmPendingTrash();
        }
    }

    const auto after = outside();
    EXPECT_EQ(after, before);
    if (hostile.passSucceeds) {
        EXPECT_EQ(readFile(world.root / "outbox/ok.txt"), "an ordinary result");
        EXPECT_EQ(world.server->text("inbox/mine.txt"), "an ordinary upload");
        for (const auto& relative : hostile.synced) {
            // An archive object may have been replaced by the legacy done/ object of the same name.
            EXPECT_TRUE(readFile(world.root / relative).starts_with("hostile ")) << relative;
        }
    } else {
        EXPECT_FALSE(succeeded);
        // Nothing was taken from or added to the bucket's synced folders on the strength of a broken listing.
        EXPECT_FALSE(world.server->contains("inbox/mine.txt"));
    }
    // Whatever was written locally lies inside the sync folder's own three folders.
    std::error_code error;
    for (fs::recursive_directory_iterator it(world.root, error), end; !error && it != end; it.increment(error)) {
        const auto relative = fs::relative(it->path(), world.root);
        const auto top = relative.begin()->string();
        EXPECT_TRUE(top == "inbox" || top == "outbox" || top == "archive") << relative;
    }
}

std::string caseName(const ::testing::TestParamInfo<HostileCase>& info) {
    std::string name;
    for (const char c : std::string(info.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Keys, HostileKeysTest, ::testing::ValuesIn(cases), caseName);

} // namespace
} // namespace quandrel::testing
