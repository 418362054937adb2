#pragma once
// The engine's logging interface and its three implementations.
//
// Records are plain text; their layout is fixed because support staff read
// the daily files. Every logger serialises its own stream operations, so
// records from the UI thread and the update worker never interleave.

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include <mutex>

namespace Vexa {

// Status value meaning "this record carries no status".
constexpr int32_t kNoStatus = -32768;

// Level bits used by the engine.
constexpr int32_t kLevelEntry = 0x1;
constexpr int32_t kLevelCount = 0x2;
constexpr int32_t kLevelWarning = 0x4;
constexpr int32_t kLevelError = 0x8;
constexpr int32_t kLevelTaskStep = 0x100;
constexpr int32_t kLevelTaskControl = 0x200;

// Turns a status into a text for the record; may return null.
using StatusTextFn = const char* (*)(int status, void* user);

class Logger {
public:
    virtual ~Logger() = default;
    // Writes one record. Returns the record number when status is kNoStatus
    // and something was written, otherwise 0. Never throws on output errors.
    virtual int32_t log(int32_t level, int32_t funCode, int32_t userId, const char* message,
                        int32_t status, const char* methodName, int32_t line) = 0;
    // Writes the closing record of a method trace. Record 0 writes nothing.
    // Returns status.
    virtual int32_t log_stat(int32_t recordId, int32_t status) = 0;
};

// Discards everything. One process-wide instance is every Updater's default.
class TheDummyLogger : public Logger {
public:
    static TheDummyLogger& instance();

    int32_t log(int32_t level, int32_t funCode, int32_t userId, const char* message, int32_t status,
                const char* methodName, int32_t line) override;
    int32_t log_stat(int32_t recordId, int32_t status) override;
};

// Writes records to an output stream (standard output by default).
class PlainLoggerImpl : public Logger {
public:
    // Local-time clock; replaceable so tests can cross midnight.
    using Clock = std::function<std::time_t()>;

    PlainLoggerImpl();  // standard output, every level but 8
    explicit PlainLoggerImpl(std::ostream* out, int32_t mask = ~int32_t(8));

    int32_t log(int32_t level, int32_t funCode, int32_t userId, const char* message, int32_t status,
                const char* methodName, int32_t line) override;
    int32_t log_stat(int32_t recordId, int32_t status) override;

    void setStatusText(StatusTextFn fn, void* user);
    void setClock(Clock clock);

protected:
    std::tm localNow() const;

    int32_t sequence = 0;
    std::ostream* stream = nullptr;
    int32_t levelMask = ~int32_t(8);
    StatusTextFn statusText = nullptr;
    void* statusTextUser = nullptr;
    std::mutex mutex;
    Clock clock;
};

// Writes to dir + name [+ ".YYYY-MM-DD"] [+ "." + ext], opened for appending
// at the first record; with `daily` a new file begins when the day of the
// month changes. The file is opened without following a link and used only
// when it is a regular file of this user's; one that cannot be opened or is
// refused loses records silently until the next change of day.
class FileLoggerImpl : public PlainLoggerImpl {
public:
    // Null strings count as empty; levelMask 0 means every level.
    FileLoggerImpl(const char* name, const char* ext, int32_t levelMask, const char* dir,
                   bool daily);
    ~FileLoggerImpl() override;  // NOLINT(bugprone-exception-escape): see logger.cpp

    int32_t log(int32_t level, int32_t funCode, int32_t userId, const char* message, int32_t status,
                const char* methodName, int32_t line) override;

    // The name the file of the given local date gets.
    std::string fileNameFor(const std::tm& date) const;

private:
    std::string dir;
    std::string name;
    std::string ext;
    bool daily = false;
    int32_t currentDay = -1;
    bool opened = false;  // this day's file was asked for
    std::unique_ptr<std::ostream> file;
};

// The printf rules the formats follow: on Windows MinGW-w64's own printf
// (built with __USE_MINGW_ANSI_STDIO), which knows %zu and %lld.
#ifdef __MINGW32__
#define VEXA_PRINTF_FORMAT gnu_printf
#else
#define VEXA_PRINTF_FORMAT printf
#endif

// Formats with printf rules (cut to 1023 characters) and logs without status.
// Returns the record number, for a later log_stat with the step's result.
int32_t logMessage(Logger* logger, int32_t level, const char* methodName, int32_t line,
                   const char* format, ...) __attribute__((format(VEXA_PRINTF_FORMAT, 5, 6)));

// The same with a status; a writing logger therefore returns 0.
int32_t logStatusMessage(Logger* logger, int32_t level, const char* methodName, int32_t line,
                         int32_t status, const char* format, ...)
    __attribute__((format(VEXA_PRINTF_FORMAT, 6, 7)));

// Scope trace of an operation: an entry record now, and at scope exit a
// log_stat record with the value of *result (kNoStatus when result is null).
// A null format logs "Entering method ... ".
class MethodTrace {
public:
    MethodTrace(Logger* logger, const char* methodName, int32_t line, const int32_t* result,
                int32_t level, const char* format, ...)
        __attribute__((format(VEXA_PRINTF_FORMAT, 7, 8)));
    ~MethodTrace();
    MethodTrace(const MethodTrace&) = delete;
    MethodTrace& operator=(const MethodTrace&) = delete;

    int32_t recordId() const { return record; }

private:
    Logger* logger;
    const int32_t* result;
    int32_t record = 0;
};

}  // namespace Vexa
