/*
 * Tests MD5 hashing of streams and files, and the Updater's check of local files against a list of
 * expected digests. The long form of checkLocalFiles takes a folder, the listed items, an optional
 * byte counter and an output vector. It appends every folder entry and every file that is missing,
 * unreadable or different, in list order, even though workers hash files concurrently. The short
 * form loads the list from its URL once and returns how many files need fetching. Checks of the
 * installation folder keep a digest record, so files that have not changed since they settled are
 * not hashed again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "update/digest_record.h"
#include "update/md5.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace Vexa;
using namespace vexa::test;

// Each case pairs an input with its expected lowercase hex digest; a null digest means only the
// result's length is checked.
TEST(Md5, Rfc1321TestSuite) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "1234567890" +
             "1234567890" + "1234567890" + "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000, 'x'), nullptr},  // exactly one block
    };
    for (const auto& [text, digest] : cases) {
        std::istringstream in(text);
        const std::string got = md5OfStream(in);
        if (digest) {
            EXPECT_EQ(got, digest) << text;
        }
        // Every digest of a readable stream, including the empty one, is 32 hex characters.
        EXPECT_EQ(got.size(), 32u);
    }
    // Reading from the empty stream sets its end-of-file and fail flags, so md5OfStream returns an
    // empty string instead of the empty input's digest.
    std::istringstream atEnd("");
    atEnd.get();  // sets end of file
    EXPECT_EQ(md5OfStream(atEnd), "");

    TempDir dir;
    std::string digest;
    // md5OfFile reports success and fills the digest for a readable empty file; it returns false
    // for a missing path and for a folder.
    ASSERT_TRUE(md5OfFile(dir.write("empty", ""), digest));
    EXPECT_EQ(digest, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_FALSE(md5OfFile(dir.file("missing"), digest));
    EXPECT_FALSE(md5OfFile(dir.path(), digest));
}

namespace {

std::string md5Of(const std::string& text) {
    std::istringstream in(text);
    return md5OfStream(in);
}

// Pairs a list entry with what the test puts on disk for it, so the expected result can be derived
// from the same table.
struct Listed {
    FileItem item;
    std::string onDisk;  // content written under the folder; "-" none, "/" a folder
};

}  // namespace

TEST(LocalCheck, PassesOnWhatIsMissingOrDiffersInListOrder) {
    TempDir dir;
    // Each fixed entry covers one case: valid, outdated, missing, existing folder, absent folder,
    // a folder where a file is listed, an uppercase digest (not equal to the lowercase one, so
    // outdated), a backslash path and an empty file.
    std::vector<Listed> listed = {
        {FileItem("", "valid.txt", md5Of("valid").c_str(), 5), "valid"},
        {FileItem("", "outdated.txt", md5Of("new").c_str(), 3), "old"},
        {FileItem("", "missing.txt", md5Of("x").c_str(), 1), "-"},
        {FileItem("", "sub", "<DIR>", 0), "/"},
        {FileItem("", "absent-dir", "<DIR>", 0), "-"},
        {FileItem("", "folder-in-the-way", md5Of("x").c_str(), 7), "/"},
        {FileItem("", "upper.txt", "0CC175B9C0F1B6A831C399E269772661", 1), "a"},
        {FileItem("", "sub\\nested.txt", md5Of("nested").c_str(), 6), "nested"},
        {FileItem("", "empty.txt", "d41d8cd98f00b204e9800998ecf8427e", 0), ""},
    };
    // Enough files that the workers finish out of order.
    for (int i = 0; i < 300; ++i) {
        // Sizes come from i*37 mod 5000; for example, i=2 gives 74 bytes of 'c', and i=0 gives an
        // empty file. Every third entry (i%3==0) lists a wrong digest, so f0 is the first outdated
        // file and f297 the last.
        const std::string content(size_t(i * 37 % 5000), char('a' + i % 26));
        const bool good = i % 3 != 0;
        listed.push_back({FileItem("", ("many/f" + std::to_string(i)).c_str(),
                                   good ? md5Of(content).c_str() : md5Of("other").c_str(),
                                   int32_t(content.size())),
                          content});
    }
    uint32_t expectedBytes = 0;
    std::vector<std::string> expectedPaths;
    for (const Listed& l : listed) {
        // The backslash entry is written under its slash path; it only counts as valid if the
        // check resolves it there.
        const std::string disk = l.item.path == "sub\\nested.txt" ? "sub/nested.txt" : l.item.path;
        if (l.onDisk == "/") {
            dir.makeDir(disk);
        } else if (l.onDisk != "-") {
            dir.write(disk, l.onDisk);
        }
        // Folder entries are never valid, even when the folder exists, so all of them land in the
        // output.
        const bool valid = l.item.md5 != "<DIR>" && l.onDisk != "-" && l.onDisk != "/" &&
                           md5Of(l.onDisk) == l.item.md5;
        if (valid) {
            // Only valid files add their listed size to the counter.
            expectedBytes += uint32_t(l.item.size);
        } else {
            expectedPaths.push_back(l.item.path);
        }
    }

    TempDir logs;
    Updater u;
    u.setLogPath("check", "log", 0, logs.path().c_str(), false);
    std::vector<FileItem*> input;
    for (Listed& l : listed) input.push_back(&l.item);
    // The counter starts at 100 and the output already holds an entry, to show that the check adds
    // to both rather than resetting them.
    std::atomic<uint32_t> counter{100};
    FileItem before("", "already", "", 0);
    std::vector<FileItem*> output{&before};
    EXPECT_EQ(u.checkLocalFiles(dir.path(), input, &counter, output), 0);

    EXPECT_EQ(counter, 100 + expectedBytes);
    std::vector<std::string> paths;
    // Index 0 is the pre-existing entry and is skipped.
    for (size_t i = 1; i < output.size(); ++i) paths.push_back(output[i]->path);
    EXPECT_EQ(paths, expectedPaths);

    // The records come in list order, as a serial check writes them.
    const std::string log = logs.read("check.log");
    const size_t outdated = log.find("File exists but is outdated: " + dir.file("outdated.txt"));
    const size_t inTheWay =
        log.find("status: 3(Failed to open file.)\n\tIn Vexa::Updater::checkLocalFiles");
    const size_t openMsg = log.find("Failed to open file: " + dir.file("folder-in-the-way"));
    const size_t upper = log.find("File exists but is outdated: " + dir.file("upper.txt"));
    const size_t first = log.find("File exists but is outdated: " + dir.file("many/f0") + "\n");
    const size_t last = log.find("File exists but is outdated: " + dir.file("many/f297") + "\n");
    // These comparisons require the log records to follow list order, even though hashing runs in
    // parallel.
    EXPECT_LT(outdated, inTheWay);
    EXPECT_LT(inTheWay, openMsg);
    EXPECT_LT(openMsg, upper);
    EXPECT_LT(upper, first);
    EXPECT_LT(first, last);
    EXPECT_NE(last, std::string::npos);
    EXPECT_EQ(log.find("missing.txt"), std::string::npos);  // missing files are not logged
}

// Without read permission the file cannot be hashed; it is treated as outdated and adds nothing to
// the counter.
TEST(LocalCheck, UnreadableFilesCountAsOutdated) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    dir.write("locked", "x");
    fs::permissions(dir.file("locked"), fs::perms::none);
    FileItem item("", "locked", md5Of("x").c_str(), 1);
    Updater u;
    std::vector<FileItem*> output;
    std::atomic<uint32_t> counter{0};
    u.checkLocalFiles(dir.path(), {&item}, &counter, output);
    EXPECT_EQ(output.size(), 1u);
    EXPECT_EQ(counter, 0u);
}

TEST(LocalCheck, ShortFormLoadsTheListOnceAndCountsFiles) {
    TestCa ca;
    ScopedTrustStore store;
    store.install(ca.caCertFile());
    ScriptServer server(ca.server());
    TempDir install;
    install.write("a.txt", "a");
    install.write("b.txt", "stale");
    const std::string list = "version=3\nMD5,Size,Path\n" + md5Of("a") + ",1,a.txt\n" + md5Of("b") +
                             ",1,b.txt\n" + md5Of("c") + ",1,c.txt\n<DIR>,0,d\n";

    Updater u;
    u.setPath(install.path().c_str(), server.baseUrl().c_str(), "pkg3",
              server.url("pkg3/file.lst").c_str(), install.makeDir("tmp").c_str());
    // A 503 for the list makes the short form return -11 and keeps fileListUrl, so the next call
    // asks again.
    server.enqueue(Reply::make(503, ""));
    EXPECT_EQ(u.checkLocalFiles(), -11);
    EXPECT_EQ(u.fileListUrl, server.url("pkg3/file.lst"));  // tried again next time

    server.enqueue(Reply::make(200, list));
    // Once the list loads, fileListUrl is cleared and the four items are kept. Only a.txt is
    // valid, adding its 1 byte to doneBytes.
    EXPECT_EQ(u.checkLocalFiles(), 2);  // b outdated, c missing; the folder not counted
    EXPECT_EQ(u.fileListUrl, "");
    EXPECT_EQ(u.items.size(), 4u);
    EXPECT_EQ(u.doneBytes, 1u);
    // The second call reuses the stored items without a request, and adds a.txt's byte again,
    // giving 2.
    EXPECT_EQ(u.checkLocalFiles(), 2);  // the loaded list is reused
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(u.doneBytes, 2u);  // the short form never resets the counter

    // A local path is never read as a list.
    u.setPath(nullptr, nullptr, nullptr, install.file("missing.lst").c_str(), nullptr);
    // A list URL that is a local path is refused with -18.
    EXPECT_EQ(u.checkLocalFiles(), -18);
}

// Folder entries are settled without touching the disk: no folder is opened
// or hashed, so the records are exactly a serial check's, whatever the
// workers race to.
TEST(LocalCheck, FolderEntriesAreNeverOpenedOrHashed) {
    TempDir dir;
    std::vector<Listed> listed;
    std::vector<std::string> expectedRecords;  // what a serial check logs, in order
    // The entries cycle through four cases. Both kinds of folder entry are output without a log
    // record, so only cases 2 and 3 add expected records.
    for (int i = 0; i < 60; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0:  // an existing folder
                listed.push_back({FileItem("", ("dir" + n).c_str(), "<DIR>", 0), "/"});
                break;
            case 1:  // a file where the list has a folder
                listed.push_back({FileItem("", ("file-not-dir" + n).c_str(), "<DIR>", 0), "x"});
                break;
            case 2:  // an outdated file between them
                listed.push_back(
                    {FileItem("", ("old" + n).c_str(), md5Of("new").c_str(), 3), "old"});
                expectedRecords.push_back("File exists but is outdated: " + dir.file("old" + n));
                break;
            default:  // a folder where the list has a file
                listed.push_back(
                    {FileItem("", ("dir-not-file" + n).c_str(), md5Of("x").c_str(), 1), "/"});
                expectedRecords.push_back("Failed to open file: " + dir.file("dir-not-file" + n));
                break;
        }
        if (listed.back().onDisk == "/") {
            dir.makeDir(listed.back().item.path);
        } else {
            dir.write(listed.back().item.path, listed.back().onDisk);
        }
    }
    std::vector<FileItem*> input;
    for (Listed& l : listed) input.push_back(&l.item);

    // Twenty rounds give the workers different interleavings; the records must match the serial
    // order in every round.
    for (int round = 0; round < 20; ++round) {
        TempDir logs;
        Updater u;
        u.setLogPath("check", "log", 0, logs.path().c_str(), false);
        std::vector<FileItem*> output;
        std::atomic<uint32_t> counter{0};
        u.checkLocalFiles(dir.path(), input, &counter, output);
        EXPECT_EQ(output.size(), listed.size());  // folders always, files all stale

        std::vector<std::string> records;
        std::istringstream log(logs.read("check.log"));
        for (std::string line; std::getline(log, line);) {
            // Keeps each message from its start, dropping whatever the logger writes before it on
            // the line.
            for (const char* message : {"Failed to open file: ", "File exists but is outdated: "}) {
                const size_t at = line.find(message);
                if (at != std::string::npos) records.push_back(line.substr(at));
            }
        }
        ASSERT_EQ(records, expectedRecords) << "round " << round;
    }
}

namespace {

// Rewrites the digest record's line of one path through edit.
void editRecord(const std::string& recordPath, const std::string& item,
                const std::function<std::string(const std::string&)>& edit) {
    std::ifstream in(recordPath);
    std::string text, line;
    while (std::getline(in, line)) {
        // A line belongs to the item when it ends in a space and the path. For example, "kept"
        // matches "... kept" but not "... sub/deep".
        const bool mine =
            line.size() > item.size() + 1 &&
            line.compare(line.size() - item.size() - 1, std::string::npos, " " + item) == 0;
        text += (mine ? edit(line) : line) + "\n";
    }
    // The whole record is rewritten, with unmatched lines unchanged.
    std::ofstream(recordPath, std::ios::trunc) << text;
}

std::vector<std::string> outdatedAfterCheck(Updater& u, const std::string& folder,
                                            std::vector<Listed>& listed) {
    std::vector<FileItem*> input, output;
    for (Listed& l : listed) input.push_back(&l.item);
    // A null counter is accepted; only the output paths are returned.
    u.checkLocalFiles(folder, input, nullptr, output);
    std::vector<std::string> paths;
    for (const FileItem* i : output) paths.push_back(i->path);
    return paths;
}

}  // namespace

// The installation keeps the digests of settled files; a file is read again
// whenever anything about it changed, whenever its digest is old, and when
// the record is damaged. A record that claims a false digest shows that an
// unchanged file is really taken from it.
TEST(LocalCheck, DigestRecordSparesUnchangedFilesOnly) {
    TempDir dir;
    std::vector<Listed> listed;
    for (const char* name : {"kept", "rewritten", "replaced", "old", "fresh", "sub/deep"})
        listed.push_back({FileItem("", name, md5Of(std::string(name) + " v1").c_str(), 0), ""});
    for (Listed& l : listed) dir.write(l.item.path, l.item.path + " v1");
    const std::string record = dir.file(kDigestRecordName);

    Updater u;
    // Setting the installation path is what makes checks of that folder keep a digest record.
    u.setPath(dir.path().c_str(), nullptr, nullptr, nullptr, nullptr);
    // Files changed within the settle time are hashed but not recorded.
    EXPECT_TRUE(outdatedAfterCheck(u, dir.path(), listed).empty());
    EXPECT_TRUE(DigestRecord::load(record).empty());

    // Waiting the settle time plus 0.1 s lets every file qualify for the record on the next check.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSettleNs + 100000000));
    EXPECT_TRUE(outdatedAfterCheck(u, dir.path(), listed).empty());
    ASSERT_EQ(DigestRecord::load(record).size(), listed.size());

    const std::string falseDigest = md5Of("something else");
    // Replaces the first 32 characters (the digest) and keeps the rest of the line.
    const auto lie = [&](const std::string& line) { return falseDigest + line.substr(32); };
    // For kept and sub/deep the disk still matches the list, so being reported outdated later
    // proves the recorded digest was used. old is spared because its record is too old to trust.
    for (const char* name : {"kept", "old", "sub/deep"}) editRecord(record, name, lie);
    // Same size, times set back: only the change time tells.
    const auto sameTimes = [&](const std::string& name, const std::function<void()>& change) {
        const auto before = fs::last_write_time(dir.file(name));
        change();
        fs::last_write_time(dir.file(name), before);
    };
    sameTimes("rewritten", [&] { dir.write("rewritten", "rewritten v2"); });
    sameTimes("replaced", [&] {
        dir.write("replaced.new", "replaced v2");
        fs::rename(dir.file("replaced.new"), dir.file("replaced"));
    });
    editRecord(record, "old", [&](const std::string& line) {
        // hashed eight days ago
        std::istringstream fields(line);
        std::string md5, size, dev, ino, mtime, ctime, at;
        // Fields are read in record order: digest, size, device, inode, write time, change time,
        // hash time, then the path.
        fields >> md5 >> size >> dev >> ino >> mtime >> ctime >> at;
        // 8*24*3600 = 691200 seconds is subtracted from the hash time.
        const long long eightDays = std::stoll(at) - 8 * 24 * 3600;
        return md5 + " " + size + " " + dev + " " + ino + " " + mtime + " " + ctime + " " +
               std::to_string(eightDays) + " old";
    });
    dir.write("fresh", "fresh v2");

    // rewritten, replaced and fresh hold v2 content, so they are outdated because they were read
    // again. kept and sub/deep are outdated only through the false recorded digest.
    EXPECT_EQ(outdatedAfterCheck(u, dir.path(), listed),
              (std::vector<std::string>{"kept", "rewritten", "replaced", "fresh", "sub/deep"}));
    // The download folder (any other folder) keeps no record.
    TempDir other;
    // The same files in a folder other than the installation are checked without keeping a record.
    for (Listed& l : listed) other.write(l.item.path, l.item.path + " v1");
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSettleNs + 100000000));
    outdatedAfterCheck(u, other.path(), listed);
    EXPECT_FALSE(fs::exists(other.file(kDigestRecordName)));

    // A damaged record (cut short, or a line it cannot read) counts for
    // nothing: every file is read again, and the record rewritten.
    for (const std::string& damage : {std::string("cut"), std::string("garbage")}) {
        // The cut case drops the last three bytes; the garbage case appends an unreadable line.
        SCOPED_TRACE(damage);
        std::string text = dir.read(kDigestRecordName);
        text = damage == "cut" ? text.substr(0, text.size() - 3) : text + "not a line\n";
        std::ofstream(record, std::ios::trunc) << text;
        // With the record ignored, kept and sub/deep are hashed and found valid; only the files
        // whose content really changed remain.
        EXPECT_EQ(outdatedAfterCheck(u, dir.path(), listed),
                  (std::vector<std::string>{"rewritten", "replaced", "fresh"}));
    }
    // After the damaged checks the record has been written again and is not empty.
    EXPECT_FALSE(DigestRecord::load(record).empty());
}
