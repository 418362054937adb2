// The state record and the response-header parser, without a server.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "transfer/error_codes.h"
#include "transfer/resumable_download.h"

using namespace Vexa;
using vexa::test::readFile;
using vexa::test::TempDir;
using vexa::test::writeFile;

namespace {

// Every accepted record must carry this address byte for byte; the mismatch cases change one byte
// of it, change only its letter case, or add a byte.
const std::string kUrl = "https://127.0.0.1:8443/pkg/Data/a.dat.gz";
// The exact first line of a record, compared with its letter case. Only its leading bytes need to
// match, as the cases with more text after it show.
const std::string kHeader = "My Resumable Download CFG File";

// One state file text with what openStateFile must return and leave in the four fields. Each case
// reads with a new object, so a field expected as zero or empty is one the file did not set; a
// rejected record leaves them all at zero.
struct RecordCase {
    const char* name;
    std::string text;  // the whole state file
    int result;
    int64_t length;
    int64_t timestamp;
    std::string etag;
    int64_t finished;
};

class StateRecordTest : public ::testing::Test {
protected:
    std::string target() const { return dir.file("a.dat.gz"); }
    // The record lives beside the target, under the target's name plus ".download_cfg".
    std::string state() const { return target() + ".download_cfg"; }
    // Builds a record whose URL and Path match this object, so only the body decides the case; a
    // body must begin with its own line break.
    std::string lines(const std::string& body) const {
        return kHeader + "\nURL:" + kUrl + "\nPath:" + target() + body;
    }
    // A fresh folder per test keeps one test's records away from the next.
    TempDir dir{"vexa-record-"};
};

TEST_F(StateRecordTest, ReadsRecordsOfEveryShape) {
    // 1100 bytes is past the 1022-byte line limit. Such a line stops the reading, and lines read
    // before it stay applied: Length:10 is kept while the Finished:5 after it is ignored.
    const std::string longLine(1100, 'x');
    const RecordCase cases[] = {
        {"full record",
         lines("\nLength:5000000000\nTimestamp:784111777\nETag:abc-12\nFinished:4294967296"),
         kTransferOk, 5000000000, 784111777, "abc-12", 4294967296},
        {"keys in any order, the last of a repeated key wins",
         kHeader + "\nFinished:7\nETag:one\nPath:" + target() +
             "\nLength:10\nETag:two\nURL:" + kUrl,
         kTransferOk, 10, 0, "two", 7},
        {"header line only: a record that knows nothing", kHeader, kTransferOk, 0, 0, "", 0},
        {"header line with more after it", kHeader + " v2\nLength:10", kTransferOk, 10, 0, "", 0},
        {"unknown lines are skipped", lines("\nColour:red\n\nLength:10"), kTransferOk, 10, 0, "",
         0},
        {"values that do not scan leave the fields alone",
         lines("\nLength:ten\nTimestamp:\nFinished:x5\nETag:"), kTransferOk, 0, 0, "", 0},
        {"ETag keeps the whole rest verbatim", lines("\nETag: \"W/x y\" "), kTransferOk, 0, 0,
         " \"W/x y\" ", 0},
        {"a line over 1022 bytes ends the reading",
         lines("\nLength:10\nX:" + longLine + "\nFinished:5"), kTransferOk, 10, 0, "", 0},
        {"an over-long URL line ends the reading unchecked",
         kHeader + "\nLength:10\nURL:" + longLine + "\nFinished:5", kTransferOk, 10, 0, "", 0},
        {"an over-long header line is taken for its first bytes",
         kHeader + longLine + "\nLength:10", kTransferOk, 0, 0, "", 0},
        {"no header line", "URL:" + kUrl + "\nLength:10", kTransferStateMismatch, 0, 0, "", 0},
        {"header in other letter case", "my resumable download cfg file\nLength:10",
         kTransferStateMismatch, 0, 0, "", 0},
        {"URL differs in one byte", kHeader + "\nURL:https://227.0.0.1:8443/pkg/Data/a.dat.gz",
         kTransferStateMismatch, 0, 0, "", 0},
        {"URL differs in letter case only",
         kHeader + "\nURL:HTTPS://127.0.0.1:8443/pkg/Data/a.dat.gz\nPath:" + target(),
         kTransferStateMismatch, 0, 0, "", 0},
        {"URL with one byte more", kHeader + "\nURL:" + kUrl + "x", kTransferStateMismatch, 0, 0,
         "", 0},
        {"Path differs", kHeader + "\nURL:" + kUrl + "\nPath:" + target() + ".gz",
         kTransferStateMismatch, 0, 0, "", 0},
        {"CR LF line ends leave a CR in the URL", kHeader + "\r\nURL:" + kUrl + "\r\nLength:10\r\n",
         kTransferStateMismatch, 0, 0, "", 0},
    };
    // Each case overwrites the same state file and reads it with a new object in an inner scope,
    // so that object's destructor has run before the file is checked again.
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(state(), c.text);
        {
            // The third argument asks for a state file name; with false the name stays empty, as
            // the unnamed object further down shows.
            ResumableDownload download(target(), kUrl, true, nullptr);
            EXPECT_EQ(download.openStateFile(), c.result);
            EXPECT_EQ(download.length, c.length);
            EXPECT_EQ(download.timestamp, c.timestamp);
            EXPECT_EQ(download.etag, c.etag);
            EXPECT_EQ(download.finished, c.finished);
            // Ownership follows acceptance, so a rejected record is never owned by the object
            // reading it.
            EXPECT_EQ(download.ownsStateFile, c.result == kTransferOk);
        }
        // A record of another transfer is never changed or deleted.
        if (c.result != kTransferOk) {
            EXPECT_EQ(readFile(state()), c.text);
        }
    }
}

// The Timestamp line keeps the preset upper half: 3 << 32 is 12884901888, and reading 5 into the
// low 32 bits gives 12884901893. Length and Finished, by contrast, take full 64-bit values such as
// 5000000000 and 4294967296.
TEST_F(StateRecordTest, TimestampLineReplacesTheLow32Bits) {
    writeFile(state(), lines("\nTimestamp:5"));
    ResumableDownload download(target(), kUrl, true, nullptr);
    download.timestamp = int64_t(3) << 32;
    ASSERT_EQ(download.openStateFile(), kTransferOk);
    EXPECT_EQ(download.timestamp, (int64_t(3) << 32) + 5);
}

// A missing record and an empty one are both accepted as a new transfer owned by the object.
// Neither one creates a file, or keeps one, until a record is written.
TEST_F(StateRecordTest, EmptyOrMissingFileIsNewAndOwned) {
    {
        ResumableDownload download(target(), kUrl, true, nullptr);
        EXPECT_EQ(download.openStateFile(), kTransferOk);
        EXPECT_TRUE(download.ownsStateFile);
        // Made by the first record, not before.
        EXPECT_FALSE(std::filesystem::exists(state()));
        // Opening a second time is allowed and still succeeds while no file exists.
        EXPECT_EQ(download.openStateFile(), kTransferOk);
    }
    EXPECT_FALSE(std::filesystem::exists(state()));

    writeFile(state(), "");
    {
        ResumableDownload download(target(), kUrl, true, nullptr);
        download.length = 10;
        EXPECT_EQ(download.openStateFile(), kTransferOk);
        EXPECT_TRUE(download.ownsStateFile);
        EXPECT_EQ(download.length, 10);  // an empty file knows nothing
    }
    // It recorded no progress, so it does not outlive the object.
    EXPECT_FALSE(std::filesystem::exists(state()));

    // Without a state file name, openStateFile and prepare both return kTransferNoStateFile, and
    // prepare also leaves that value in status.
    ResumableDownload unnamed(target(), kUrl, false, nullptr);
    EXPECT_EQ(unnamed.stateFileName, "");
    EXPECT_EQ(unnamed.openStateFile(), kTransferNoStateFile);
    EXPECT_EQ(unnamed.prepare(), kTransferNoStateFile);
    EXPECT_EQ(unnamed.status, kTransferNoStateFile);

    std::filesystem::create_directory(state());  // a folder where the file should be
    ResumableDownload blocked(target(), kUrl, true, nullptr);
    // A folder at the record's path cannot be opened as a file, so the open fails with
    // kTransferFileError instead of counting as a missing record.
    EXPECT_EQ(blocked.openStateFile(), kTransferFileError);
}

// writeStateFile returns -1 before a successful open and 0 after one. Each write replaces the
// whole file with seven lines: header, URL, Path, Length, Timestamp, ETag and Finished.
TEST_F(StateRecordTest, WritesSevenLinesAndNeverLeavesOldBytesBehind) {
    ResumableDownload download(target(), kUrl, true, nullptr);
    EXPECT_EQ(download.writeStateFile(), -1);  // not open: nothing written
    EXPECT_FALSE(std::filesystem::exists(state()));

    ASSERT_EQ(download.openStateFile(), kTransferOk);
    download.length = 5000000000;
    download.timestamp = 784111777;
    download.etag = "5f1-3b";
    download.finished = 123456789012;
    EXPECT_EQ(download.writeStateFile(), 0);
    EXPECT_EQ(
        readFile(state()),
        lines("\nLength:5000000000\nTimestamp:784111777\nETag:5f1-3b\nFinished:123456789012"));

    // A shorter record (a restart, say) replaces the longer one entirely.
    download.etag.clear();
    download.finished = 7;
    download.timestamp = -1;  // written as the unsigned 64-bit value
    EXPECT_EQ(download.writeStateFile(), 0);
    // -1 read as an unsigned 64-bit value is 2^64 - 1, which is 18446744073709551615; the empty
    // ETag still gets its own line.
    EXPECT_EQ(readFile(state()),
              lines("\nLength:5000000000\nTimestamp:18446744073709551615\nETag:\nFinished:7"));

    // What was written reads back.
    ResumableDownload next(target(), kUrl, true, nullptr);
    ASSERT_EQ(next.openStateFile(), kTransferOk);
    EXPECT_EQ(next.length, 5000000000);
    EXPECT_EQ(next.finished, 7);
    EXPECT_EQ(next.etag, "");
}

TEST_F(StateRecordTest, RemoveStateFile) {
    ResumableDownload download(target(), kUrl, true, nullptr);
    // removeStateFile reports kTransferFileError when there is nothing to remove, and it removes a
    // record even if that record holds only the header line.
    EXPECT_EQ(download.removeStateFile(), kTransferFileError);  // none there
    writeFile(state(), kHeader);
    EXPECT_EQ(download.removeStateFile(), kTransferOk);
    EXPECT_FALSE(std::filesystem::exists(state()));
}

TEST_F(StateRecordTest, DiscardDownloadNeedsAStateFile) {
    writeFile(target(), "partial");
    // discardDownload deletes a partial target only when a record stands beside it, and then it
    // deletes both files.
    EXPECT_EQ(discardDownload(target()), kTransferFileError);
    EXPECT_EQ(readFile(target()), "partial");  // left alone without a state file

    writeFile(state(), lines("\nLength:10\nFinished:7"));
    EXPECT_EQ(discardDownload(target()), kTransferOk);
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_FALSE(std::filesystem::exists(state()));

    // A null target path or a null URL is rejected with kErrorInvalidInput.
    EXPECT_EQ(downloadFile(nullptr, kUrl.c_str(), true), kErrorInvalidInput);
    EXPECT_EQ(downloadFile(target().c_str(), nullptr, true), kErrorInvalidInput);
}

// --- response headers (TZ=UTC for this executable) ---

struct HeaderCase {
    const char* name;
    long status;  // as libcurl read it
    std::string text;
    // For status 200, the count of values taken from ETag and Last-Modified, from 0 to 2. For 404,
    // the negated status. For any other status, including 0 when there was no answer, -1.
    int result;
    std::string etag;
    int64_t timestamp;
    // For 301 and 503, the last status line with its CR kept. It stays empty for 404 and when
    // there was no answer.
    std::string statusLine;
};

TEST(ResponseHeaders, ParsesStatusTagAndDate) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string date = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    const std::string longLine = "X-Long: " + std::string(1100, 'x') + "\r\n";
    // 8 bytes of name, 1013 of filler and the CR make 1022, the longest line that is still read.
    const std::string at1022 =
        "X-Fill: " + std::string(1022 - 8 - 1, 'y') + "\r\n";  // 1022 with the CR
    // A quoted tag loses both quotes, a weak tag keeps W/ and its opening quote, and an unquoted
    // tag keeps only its first word. Any tag is cut to 128 characters, and header names match in
    // any letter case.
    const HeaderCase cases[] = {
        {"tag and date", 200, ok + "ETag: \"5f1-3b\"\r\n" + date + "\r\n", 2, "5f1-3b", 784111777,
         ""},
        // The status is libcurl's number: HTTP/2 has no reason phrase, and
        // HTTP/1.1 needs none.
        {"HTTP/2", 200, "HTTP/2 200\r\netag: \"h2\"\r\n", 1, "h2", 0, ""},
        {"200 without a reason phrase", 200, "HTTP/1.1 200\r\nETag: \"t\"\r\n", 1, "t", 0, ""},
        {"weak tag keeps its prefix and opening quote", 200, ok + "ETag: W/\"5f1\"\r\n", 1,
         "W/\"5f1", 0, ""},
        {"unquoted tag, first word only", 200, ok + "ETag:  abc def \r\n", 1, "abc", 0, ""},
        {"tag cut at 128 characters", 200, ok + "ETag: \"" + std::string(200, 't') + "\"\r\n", 1,
         std::string(128, 't'), 0, ""},
        {"names in any case", 200,
         ok + "etag: \"x\"\r\nLAST-MODIFIED: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 2, "x", 784111777,
         ""},
        {"full month name and single digits", 200,
         ok + "Last-Modified: Sun, 6 November 1994 8:49:37 GMT\r\n", 1, "", 784111777, ""},
        {"unparsable date changes nothing", 200,
         ok + "Last-Modified: Sun, 32 Nov 1994 08:49:37 GMT\r\n", 0, "", 0, ""},
        {"short Last-Modified value", 200, ok + "Last-Modified: x\r\n", 0, "", 0, ""},
        {"a 1022-byte line is read", 200, ok + at1022 + "ETag: \"t\"\r\n", 1, "t", 0, ""},
        {"an over-long line ends the parse", 200, ok + longLine + "ETag: \"t\"\r\n", 0, "", 0, ""},
        // A proxy's answer to CONNECT, then the server's: only the last counts.
        {"only the last answer's lines", 200,
         "HTTP/1.1 200 Connection established\r\nETag: \"proxy\"\r\n\r\n" + ok +
             "ETag: \"server\"\r\n",
         1, "server", 0, ""},
        {"404", 404, "HTTP/2 404\r\nETag: \"t\"\r\n", -404, "", 0, ""},
        {"redirect", 301, "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\n", -1, "", 0,
         "HTTP/1.1 301 Moved Permanently\r"},
        {"the last status line is logged", 503, ok + "ETag: \"t\"\r\nHTTP/1.1 503 Busy\r\n", -1, "",
         0, "HTTP/1.1 503 Busy\r"},
        {"no answer", 0, "", -1, "", 0, ""},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start at zero and empty, so a case that sets nothing expects those same
        // values back.
        int64_t timestamp = 0;
        std::string etag;
        std::string statusLine;
        EXPECT_EQ(parseResponseHeaders(c.text, c.status, timestamp, etag, statusLine), c.result);
        EXPECT_EQ(etag, c.etag);
        EXPECT_EQ(timestamp, c.timestamp);
        EXPECT_EQ(statusLine, c.statusLine);
    }
}

// The cases of the earlier hand-made date reader, now read by libcurl
// through the header parser. Where a text is no valid HTTP date libcurl may
// read it otherwise; those cases are marked.
TEST(ResponseHeaders, HttpTimeFormat) {
    // The expected fields follow std::tm: the month counts from 0 and the year from 1900, so Nov
    // is 10 and 1994 is 94, and year 0 read as 2000 is 100.
    struct Case {
        const char* text;  // after "Last-Modified: Sun,"
        bool parses;
        int mday = 0, mon = 0, year = 0, hour = 0, min = 0, sec = 0;
    };
    const Case cases[] = {
        {" 06 Nov 1994 08:49:37 GMT", true, 6, 10, 94, 8, 49, 37},
        {"6 nOV 1994 8:9:7", true, 6, 10, 94, 8, 9, 7},
        {"  31\tDecember 2024 23:59:61", false},          // libcurl: no second 61
        {" 1 Jun 0 00:00:00", true, 1, 5, 100, 0, 0, 0},  // libcurl: short years are 19xx/20xx
        {" 1 June 1994 00:00:00", true, 1, 5, 94, 0, 0, 0},
        {" 32 Nov 1994 08:49:37", false},
        {" 0 Nov 1994 08:49:37", false},
        {" 06 Nox 1994 08:49:37", false},
        {" 06 Nov 1994 24:00:00", false},
        {" 06 Nov 1994 08:60:00", false},
        {" 06 Nov 1994 08:49", true, 6, 10, 94, 8, 49, 0},  // libcurl: no seconds, 0
        {" 06 Nov 1994 08-49-37", false},
        {" Nov 06 1994 08:49:37", true, 6, 10, 94, 8, 49, 37},  // libcurl: month first too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t timestamp = 0;
        std::string etag;
        std::string statusLine;
        const int used = parseResponseHeaders(
            "HTTP/1.1 200 OK\r\nLast-Modified: Sun," + std::string(c.text) + "\r\n", 200, timestamp,
            etag, statusLine);
        // Only a Last-Modified line is sent, so a date that parses returns 1 and one that does not
        // returns 0.
        ASSERT_EQ(used == 1, c.parses);
        if (!c.parses) continue;
        std::tm fields{};
        fields.tm_mday = c.mday;
        fields.tm_mon = c.mon;
        fields.tm_year = c.year;
        fields.tm_hour = c.hour;
        fields.tm_min = c.min;
        fields.tm_sec = c.sec;
        // timegm reads the fields as UTC; with TZ set to UTC, that equals the local standard time
        // the parser records.
        EXPECT_EQ(timestamp, int64_t(timegm(&fields)));
    }
}

// The recorded value is the date's calendar fields read as local standard
// time, in every format HTTP allows.
TEST(ResponseHeaders, DateRecordedAsLocalStandardTime) {
    // Sets TZ for its own lifetime and then restores the earlier value, or UTC when none was set.
    // It calls tzset each time so the C library reads the zone again.
    struct Zone {
        explicit Zone(const char* tz) {
            if (const char* old = std::getenv("TZ")) saved = old;
            ::setenv("TZ", tz, 1);
            ::tzset();
        }
        ~Zone() {
            ::setenv("TZ", saved.c_str(), 1);
            ::tzset();
        }
        std::string saved = "UTC";
    };
    // Each recorded value is the date's fields read as standard time in the given zone. CST-8 is
    // eight hours east, so 784111777 - 28800 = 784082977. The year 9999 value, 253402300799, needs
    // more than 32 bits.
    const struct Case {
        const char* tz;
        const char* date;
        int64_t recorded;
    } cases[] = {
        {"UTC", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"UTC", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"UTC", "Sun Nov  6 08:49:37 1994", 784111777},
        {"CST-8", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 - 8 * 3600},
        // Summer time is never applied: standard time, one hour east.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Wed, 06 Jul 1994 08:49:37 GMT", 773484577 - 3600},
        {"UTC", "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.date);
        // Declared inside the loop, so each case's zone is undone before the next case runs.
        Zone zone(c.tz);
        int64_t timestamp = 0;
        std::string etag;
        std::string statusLine;
        EXPECT_EQ(parseResponseHeaders(
                      std::string("HTTP/1.1 200 OK\r\nLast-Modified: ") + c.date + "\r\n", 200,
                      timestamp, etag, statusLine),
                  1);
        EXPECT_EQ(timestamp, c.recorded);
    }
}

}  // namespace
