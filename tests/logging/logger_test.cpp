/*
 * Checks the loggers through their public calls. A PlainLoggerImpl writing to a string stream,
 * with a fixed clock, pins down the exact record text, level filtering, record numbering and
 * status texts. MethodTrace, logMessage and logStatusMessage are checked through the same stream,
 * and TheDummyLogger through its return values. FileLoggerImpl is run on real files in a
 * per-process temporary folder, for daily names, appending, refused planted names and concurrent
 * writers. A global environment sets TZ to UTC so the fixed moment prints the same time line on
 * every machine.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "logging/logger.h"
#include "transfer/error_codes.h"

namespace fs = std::filesystem;
using namespace Vexa;

namespace {

// 2015-11-25 08:09:07 UTC.
constexpr std::time_t kMoment = 1448438947;

class UtcTime : public ::testing::Environment {
public:
    // tzset makes the C library reread TZ, so local-time formatting of kMoment gives the UTC time.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcTime);

struct TestLogger : PlainLoggerImpl {
    // The default mask clears only bit 8, so level 8 records are dropped while others, 0x200
    // included, pass.
    explicit TestLogger(std::ostream* out, int32_t mask = ~int32_t(8))
        : PlainLoggerImpl(out, mask) {
        setClock([] { return kMoment; });
    }
    // sequence is the logger's record counter; presetting it lets tests reach the wrap-around
    // cases.
    void setSequence(int32_t s) { sequence = s; }
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// With kNoStatus, log answers the new record's number; in the calls here that pass a status it
// answers 0. log_stat answers its status argument. log_stat prints the number it is given and
// leaves the counter alone, so the next log is record 3. A blank status means kNoStatus, and no
// "In" line is written without a method name. The text in parentheses appears only after
// setStatusText, and kNoStatus prints as -32768.
TEST(PlainLogger, RecordLayoutIsExact) {
    std::ostringstream out;
    TestLogger logger(&out);
    EXPECT_EQ(logger.log(0x101, 0, 0, "current version: 3", kNoStatus,
                         "Vexa::Updater::checkNewVersion", 271),
              1);
    EXPECT_EQ(logger.log(2, 4, 5, "7 files", 0, nullptr, 0), 0);
    EXPECT_EQ(logger.log_stat(1, -11), -11);
    logger.setStatusText(errorTextEnglish, nullptr);
    EXPECT_EQ(logger.log(2, 0, 0, "with text", 3, "M", 9), 0);
    EXPECT_EQ(logger.log_stat(4, kNoStatus), kNoStatus);
    EXPECT_EQ(logger.log_stat(0, 3), 3);  // record 0: nothing written

    EXPECT_EQ(out.str(),
              "2015-11-25 08:09:07\n"
              "1\tlevel: 257,\tFunCode: 0,\tuser_id: 0,\tstatus: \n"
              "\tIn Vexa::Updater::checkNewVersion, line:271\n"
              "\tMsg: current version: 3\n\n"
              "2015-11-25 08:09:07\n"
              "2\tlevel: 2,\tFunCode: 4,\tuser_id: 5,\tstatus: 0\n"
              "\tMsg: 7 files\n\n"
              "2015-11-25 08:09:07\n"
              "1\tlog_stat(): -11\n\n"
              "2015-11-25 08:09:07\n"
              "3\tlevel: 2,\tFunCode: 0,\tuser_id: 0,\tstatus: 3(Failed to open file.)\n"
              "\tIn M, line:9\n"
              "\tMsg: with text\n\n"
              "2015-11-25 08:09:07\n"
              "4\tlog_stat(): -32768(Undefined error code!)\n\n");
}

TEST(PlainLogger, LevelMaskFiltersRecords) {
    std::ostringstream out;
    // Mask 7 keeps levels 1, 2 and 4, so the level 8 record is dropped: nothing is written and 0
    // comes back.
    TestLogger logger(&out, 7);
    EXPECT_EQ(logger.log(8, 0, 0, "error", kNoStatus, nullptr, 0), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(logger.log(4, 0, 0, "warning", kNoStatus, nullptr, 0), 1);

    std::ostringstream defaults;
    TestLogger byDefault(&defaults);  // every bit but 8
    EXPECT_EQ(byDefault.log(8, 0, 0, "e", kNoStatus, nullptr, 0), 0);
    EXPECT_EQ(byDefault.log(0x200, 0, 0, "c", kNoStatus, nullptr, 0), 1);
}

TEST(PlainLogger, RecordNumbersWrapAndSkipZero) {
    std::ostringstream out;
    TestLogger logger(&out);
    logger.setSequence(INT_MAX);
    // The counter after INT_MAX wraps to INT_MIN.
    EXPECT_EQ(logger.log(1, 0, 0, "a", kNoStatus, nullptr, 0), INT_MIN);
    logger.setSequence(-1);
    // The counter after -1 would be 0, which is skipped, so the record is numbered 1.
    EXPECT_EQ(logger.log(1, 0, 0, "b", kNoStatus, nullptr, 0), 1);
    // log_stat prints the number unsigned.
    logger.log_stat(INT_MIN, 0);
    EXPECT_NE(out.str().find("\n2147483648\tlog_stat(): 0\n"), std::string::npos);
}

TEST(MethodTrace, PairsEntryAndResultRecords) {
    std::ostringstream out;
    TestLogger logger(&out);
    logger.setStatusText(errorTextEnglish, nullptr);
    {
        int32_t result = 0;
        // The entry record is written at construction. On destruction, a log_stat record carries
        // the entry's number and whatever *result holds then, here the 3 assigned after
        // construction.
        MethodTrace trace(&logger, "Vexa::Updater::download", 12, &result, 1, "url=%s", "u");
        result = 3;
    }
    { MethodTrace trace(&logger, "Vexa::Updater::stopDownload", 13, nullptr, 1, nullptr); }
    const std::string text = out.str();
    EXPECT_NE(
        text.find(
            "\tMsg: url=u\n\n2015-11-25 08:09:07\n1\tlog_stat(): 3(Failed to open file.)\n\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\tMsg: Entering method ... \n\n"), std::string::npos);
    EXPECT_NE(text.find("2\tlog_stat(): -32768(Undefined error code!)\n\n"), std::string::npos);
}

TEST(LogMessage, CutsLongMessagesAt1023Characters) {
    std::ostringstream out;
    TestLogger logger(&out);
    const std::string longText(3000, 'x');
    // Of the 3000 characters, only the first 1023 reach the record.
    EXPECT_EQ(logMessage(&logger, 1, nullptr, 0, "%s", longText.c_str()), 1);
    EXPECT_NE(out.str().find("\tMsg: " + std::string(1023, 'x') + "\n\n"), std::string::npos);
    // logStatusMessage puts its status into the header and, in this call, answers 0.
    EXPECT_EQ(logStatusMessage(&logger, 1, nullptr, 0, 5, "n=%d", 5), 0);
    EXPECT_NE(out.str().find("status: 5\n\tMsg: n=5\n\n"), std::string::npos);
}

TEST(DummyLogger, WritesNothingAndPassesResultsThrough) {
    TheDummyLogger& dummy = TheDummyLogger::instance();
    EXPECT_EQ(dummy.log(1, 0, 0, "m", kNoStatus, "x", 1), 0);
    const int32_t first = dummy.log(1, 0, 0, "m", 7, "x", 1);
    EXPECT_EQ(dummy.log(1, 0, 0, "m", 0, "x", 1), first + 1);
    EXPECT_EQ(dummy.log_stat(0, 12), 12);
    int32_t result = 4;
    { MethodTrace trace(&dummy, "M", 1, &result, 1, nullptr); }
    // Tracing through the dummy leaves the caller's result untouched.
    EXPECT_EQ(result, 4);
}

namespace {

struct DayClock {
    std::time_t now = kMoment;
    // The clock captures this, so the DayClock must outlive any logger using it; advancing now
    // moves that logger's time.
    PlainLoggerImpl::Clock clock() {
        return [this] { return now; };
    }
};

// The folder name carries the process id, and any leftovers from an earlier run are removed first.
fs::path tempDir(const char* name) {
    fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

TEST(FileLogger, DailyFilesChangeWithTheDayOfTheMonthOnly) {
    const fs::path dir = tempDir("vexa-log");
    DayClock day;
    {
        // The arguments are the name, the extension, a level mask of 0 and the folder; the last
        // argument, true, turns on daily file names.
        FileLoggerImpl logger("updater_log_info", "log", 0, dir.c_str(), true);
        logger.setClock(day.clock());
        logger.log(1, 0, 0, "first", kNoStatus, nullptr, 0);
        logger.log(1, 0, 0, "second", kNoStatus, nullptr, 0);
        day.now += 24 * 3600;  // 26th
        logger.log(1, 0, 0, "third", kNoStatus, nullptr, 0);
        // Thirty days on, the day of the month is the same again, so the logger keeps the file it
        // already has open.
        day.now += 30 * 24 * 3600;  // 2015-12-26: same day of the month
        logger.log(1, 0, 0, "fourth", kNoStatus, nullptr, 0);
    }
    const std::string day25 = readFile(dir / "updater_log_info.2015-11-25.log");
    const std::string day26 = readFile(dir / "updater_log_info.2015-11-26.log");
    EXPECT_LT(day25.find("first"), day25.find("second"));
    EXPECT_EQ(day25.find("third"), std::string::npos);
    EXPECT_NE(day26.find("third"), std::string::npos);
    EXPECT_NE(day26.find("fourth"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "updater_log_info.2015-12-26.log"));
    fs::remove_all(dir);
}

TEST(FileLogger, NamesAndAppending) {
    const fs::path dir = tempDir("vexa-log-names");
    {
        // A null extension gives a bare name, and the folder's trailing slash is accepted.
        FileLoggerImpl plain("plain", nullptr, 0, (dir.string() + "/").c_str(), false);
        plain.log(8, 0, 0, "kept", kNoStatus, nullptr, 0);  // mask 0 means every level
    }
    {
        // An empty extension also gives the bare name; this second logger appends to the file the
        // first one wrote.
        FileLoggerImpl again("plain", "", 0, dir.c_str(), false);
        again.log(1, 0, 0, "appended", kNoStatus, nullptr, 0);
    }
    const std::string text = readFile(dir / "plain");
    EXPECT_LT(text.find("kept"), text.find("appended"));
    // Records end in plain newlines, with no carriage returns.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    fs::remove_all(dir);
}

// Someone who can write the log's folder may plant something at its name:
// nothing is written through a link or into anything but a regular file of
// the user's, and logging goes on without a file.
TEST(FileLogger, RefusesANameThatIsNotTheUsersOwnFile) {
    const fs::path dir = tempDir("vexa-log-planted");
    const fs::path victim = dir / "victim.txt";
    const fs::path log = dir / "planted.log";
    // Each case plants one kind of object at the log's name, then checks that logging writes
    // nothing through it.
    struct Case {
        const char* name;
        std::function<bool()> plant;  // false: cannot be made here
    } cases[] = {
        {"a link to another file",
         [&] {
             fs::create_symlink(victim, log);
             return true;
         }},
        {"a link to a missing file",
         [&] {
             fs::create_symlink(dir / "made-through-link", log);
             return true;
         }},
        {"a pipe", [&] { return ::mkfifo(log.c_str(), 0666) == 0; }},
        {"a folder", [&] { return fs::create_directory(log); }},
        {"another user's file",
         [&] {
             std::ofstream(log) << "theirs\n";
             // Only root can give the file to user 65534; otherwise the case is skipped.
             return ::geteuid() == 0 && ::chown(log.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(log);
        std::ofstream(victim, std::ios::trunc) << "theirs\n";
        if (!c.plant()) continue;  // another user needs root
        {
            FileLoggerImpl logger("planted", "log", 0, dir.c_str(), false);
            // With no file accepted, both log and logMessage answer 0.
            EXPECT_EQ(logger.log(1, 0, 0, "secret", kNoStatus, nullptr, 0), 0);
            EXPECT_EQ(logMessage(&logger, 1, "M", 1, "more"), 0);
        }
        EXPECT_EQ(readFile(victim), "theirs\n");
        EXPECT_FALSE(fs::exists(dir / "made-through-link"));
        // Only the planted regular file, another user's, still exists as a file, and its content
        // must be unchanged.
        if (fs::is_regular_file(fs::symlink_status(log))) {
            EXPECT_EQ(readFile(log), "theirs\n");
        }
    }
    // The user's own file is appended to as before.
    fs::remove_all(log);
    std::ofstream(log) << "earlier\n";
    {
        FileLoggerImpl logger("planted", "log", 0, dir.c_str(), false);
        // On the user's own file, log answers a non-zero record number.
        EXPECT_NE(logger.log(1, 0, 0, "mine", kNoStatus, nullptr, 0), 0);
    }
    // rfind at position 0 checks that the earlier text is still at the start, so the file was
    // appended to, not truncated.
    EXPECT_EQ(readFile(log).rfind("earlier\n", 0), 0u);
    EXPECT_NE(readFile(log).find("mine"), std::string::npos);
    fs::remove_all(dir);
}

TEST(FileLogger, ConcurrentWritersNeverInterleave) {
    const fs::path dir = tempDir("vexa-log-threads");
    constexpr int kThreads = 4, kRecords = 400;
    {
        FileLoggerImpl logger("t", "log", 0, dir.c_str(), false);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kRecords; ++i)
                    logMessage(&logger, 1, "W", t, "thread %d record %d %s", t, i,
                               std::string(200, char('a' + t)).c_str());
            });
        for (auto& th : threads) th.join();
    }
    std::ifstream in(dir / "t.log", std::ios::binary);
    std::string line;
    std::set<int> numbers;
    int records = 0;
    while (std::getline(in, line)) {
        // time line, number line, method line, message line, empty line
        std::string number, method, message, empty;
        // Each record must be exactly five whole lines; a torn record fails these reads or the
        // checks below.
        ASSERT_TRUE(std::getline(in, number) && std::getline(in, method) &&
                    std::getline(in, message) && std::getline(in, empty));
        ASSERT_EQ(empty, "");
        ASSERT_EQ(method.rfind("\tIn W, line:", 0), 0u) << method;
        int t = 0, i = 0;
        char text[256] = {};
        // %255s reads the whole 200-letter run into text, which has room for it and the
        // terminator.
        ASSERT_EQ(std::sscanf(message.c_str(), "\tMsg: thread %d record %d %255s", &t, &i, text),
                  3);
        EXPECT_EQ(std::string(text), std::string(200, char('a' + t)));
        numbers.insert(std::atoi(number.c_str()));
        ++records;
    }
    EXPECT_EQ(records, kThreads * kRecords);
    // Distinct record numbers, one per record, show that the counter was never handed out twice.
    EXPECT_EQ(numbers.size(), size_t(kThreads * kRecords));
    EXPECT_EQ(*numbers.begin(), 1);
    fs::remove_all(dir);
}

// The record header carries whatever numbers it is given; the blank after
// "status:" and every separator stay, however long the values are printed.
TEST(PlainLogger, HeaderKeepsItsLayoutForExtremeValues) {
    struct Case {
        int32_t sequenceBefore, level, funCode, userId, status, line;
        const char* expected;  // the record after its time line
    };
    // A header printed at the extremes; the first case's 64 characters up to the blank are noted
    // below.
    const Case cases[] = {
        // 64 characters up to the blank: one more than a fixed 64-byte buffer holds.
        {0, 1, INT32_MIN, INT32_MIN, kNoStatus, 0,
         "1\tlevel: 1,\tFunCode: -2147483648,\tuser_id: -2147483648,\tstatus: \n"
         "\tMsg: m\n\n"},
        {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
         "-2147483648\tlevel: -2147483648,\tFunCode: -2147483648,\tuser_id: -2147483648,"
         "\tstatus: -2147483648\n"
         "\tIn M, line:-2147483648\n"
         "\tMsg: m\n\n"},
        {INT32_MAX - 1, INT32_MAX, INT32_MAX, INT32_MAX, kNoStatus, INT32_MAX,
         "2147483647\tlevel: 2147483647,\tFunCode: 2147483647,\tuser_id: 2147483647,\tstatus: \n"
         "\tIn M, line:2147483647\n"
         "\tMsg: m\n\n"},
        {INT32_MAX - 1, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX, 0,
         "2147483647\tlevel: 2147483647,\tFunCode: -2147483648,\tuser_id: 2147483647,"
         "\tstatus: 2147483647\n"
         "\tMsg: m\n\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        TestLogger logger(&out);
        logger.setSequence(c.sequenceBefore);
        (void)logger.log(c.level, c.funCode, c.userId, "m", c.status, c.line == 0 ? nullptr : "M",
                         c.line);
        EXPECT_EQ(out.str(), std::string("2015-11-25 08:09:07\n") + c.expected)
            << "funCode " << c.funCode << ", userId " << c.userId;
    }
}
