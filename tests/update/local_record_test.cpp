// The records the program keeps in an installation, read within bounds: an
// oversized one (a sparse file of a gigabyte, which costs no disk) is read
// as damaged without being read through, and a back-off time is never
// honoured further than a day ahead.

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <functional>

#include "startup/local_files.h"
#include "tests/support/temp_dir.h"
#include "transfer/installation_files.h"
#include "transfer/local_record.h"
#include "transfer/resumable_download.h"
#include "update/back_off.h"
#include "update/digest_record.h"
#include "update/release_check.h"
#include "update/release_verifier.h"

using namespace Vexa;

namespace {

constexpr off_t kHuge = off_t(1) << 30;
constexpr const char* kServer = "https://updates.example/update_check/update_info.php";

// A record that reads well in its first bytes, then grown (sparse) to a
// size no record of the program's can have.
void grow(const std::string& path) {
    ASSERT_EQ(::truncate(path.c_str(), kHuge), 0) << path;
}

}  // namespace

TEST(LocalRecords, OversizedRecordsAreReadAsDamaged) {
    const int64_t now = int64_t(std::time(nullptr));
    const std::string identity(32, 'a');
    struct Case {
        const char* name;
        const char* file;
        std::string good;  // a well-formed record
        // Whether the record in the installation folder reads as written.
        std::function<bool(const std::string&)> readsWell;
    } cases[] = {
        {"back-off", kBackOffName, "https://updates.example " + std::to_string(now + 600) + "\n",
         [&](const std::string& dir) { return backOffUntil(dir, kServer, now) == now + 600; }},
        {"release record", kReleaseRecordName, "accepted-version=7\nkeys-serial=3\n",
         [](const std::string& dir) {
             return readReleaseRecord(platform::appendPath(dir, kReleaseRecordName))
                        .acceptedVersion == 7;
         }},
        {"identity", kIdentityName, identity + "\n",
         [&](const std::string& dir) { return installationIdentity(dir) == identity; }},
        {"digest record", kDigestRecordName,
         "vexa-digests 1\nd41d8cd98f00b204e9800998ecf8427e 0 1 2 3 4 5 a.txt\n",
         [](const std::string& dir) {
             return DigestRecord::load(platform::appendPath(dir, kDigestRecordName)).size() == 1;
         }},
        {"custom.xml", kCustomXmlName,
         "<Configs><CurLoginInUserName Username=\"alice\"/></Configs>",
         [](const std::string& dir) {
             return readUserName(platform::appendPath(dir, kCustomXmlName)) == "alice";
         }},
        {"installed list", kFileListName, "version=7\nversion_str=7.0\nMD5,Size,Path\n",
         [](const std::string& dir) {
             return readInstalledVersion(platform::appendPath(dir, kFileListName)).version == 7;
         }},
        // A transfer's state beside its part in the download folder.
        {"transfer state", "a.dat.download_cfg",
         "My Resumable Download CFG File\nURL:https://updates.example/pkg/a.dat\nLength:10\n"
         "ETag:\"t\"\nFinished:4\n",
         [](const std::string& dir) {
             ResumableDownload transfer(platform::appendPath(dir, "a.dat"),
                                        "https://updates.example/pkg/a.dat", true, nullptr);
             return transfer.openStateFile() == 0 && transfer.finished == 4;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexa::test::TempDir dir;
        const std::string path = dir.write(c.file, c.good);
        EXPECT_TRUE(c.readsWell(dir.path()));
        grow(path);
        EXPECT_FALSE(c.readsWell(dir.path()));
    }
    // The reader itself: refused from the size, nothing kept.
    vexa::test::TempDir dir;
    const std::string path = dir.write("record", "abc");
    std::string bytes;
    EXPECT_TRUE(readLocalRecord(path, 3, bytes));
    EXPECT_EQ(bytes, "abc");
    EXPECT_FALSE(readLocalRecord(path, 2, bytes));
    EXPECT_TRUE(bytes.empty());
    grow(path);
    EXPECT_FALSE(readLocalRecord(path, size_t(64) << 20, bytes));
    EXPECT_FALSE(localRecordFits(path, size_t(64) << 20));
    EXPECT_FALSE(readLocalRecord(dir.file("missing"), 10, bytes));
}

// A stored time far ahead (a planted record, a clock set back) would stop
// update checks for good if it were only capped from now: it is not honoured;
// a new answer is stored at most a day ahead.
TEST(LocalRecords, BackOffNeverWaitsLongerThanADay) {
    vexa::test::TempDir dir;
    const int64_t now = int64_t(std::time(nullptr));
    dir.write(kBackOffName, "https://updates.example " + std::to_string(now + 400 * 86400) + "\n");
    EXPECT_EQ(backOffUntil(dir.path(), kServer, now), 0);
    ASSERT_TRUE(recordBackOff(dir.path(), kServer, now + 999999999));
    const int64_t until = backOffUntil(dir.path(), kServer, now);
    EXPECT_GT(until, now);
    EXPECT_LE(until, now + 86400 + 5);
    EXPECT_EQ(backOffUntil(dir.path(), kServer, now + 86400 + 10), 0);
}
