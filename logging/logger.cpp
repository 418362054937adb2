#include "logging/logger.h"

#include "logging/printable.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <streambuf>

namespace Vexa {
namespace {

constexpr size_t kMessageBuffer = 1024;

std::atomic<int32_t> dummyStatusCount{0};

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
    // Measured first, so that no value is ever cut: a record's fields must
    // stay separable whatever numbers they carry.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + size_t(n) + 1);  // vsnprintf writes the terminating zero too
        (void)std::vsnprintf(&out[at], size_t(n) + 1, format, again);
        out.resize(at + size_t(n));
    }
    va_end(again);
}

void appendTimeLine(std::string& out, const std::tm& t) {
    appendf(out, "%d-%02d-%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
            t.tm_hour, t.tm_min, t.tm_sec);
}

#ifdef _WIN32
using FileHandle = HANDLE;

void closeFile(FileHandle file) {
    ::CloseHandle(file);
}

// Writes all of it; false on a failed or short write.
bool writeAll(FileHandle file, const char* data, std::streamsize count) {
    while (count > 0) {
        DWORD n = 0;
        if (!::WriteFile(file, data, DWORD(count), &n, nullptr) || n == 0) return false;
        data += n;
        count -= std::streamsize(n);
    }
    return true;
}
#else
using FileHandle = int;

void closeFile(FileHandle file) {
    ::close(file);
}

bool writeAll(FileHandle file, const char* data, std::streamsize count) {
    while (count > 0) {
        const ssize_t n = ::write(file, data, size_t(count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= n;
    }
    return true;
}
#endif

// An output stream on a file it owns. Unbuffered: every record goes out
// whole in one write, so other processes appending to the same file never
// cut into it.
class FileBuffer : public std::streambuf {
public:
    explicit FileBuffer(FileHandle file) : file(file) {}
    ~FileBuffer() override { closeFile(file); }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        return writeAll(file, data, count) ? count : 0;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    FileHandle file;
};

class FileStream : public std::ostream {
public:
    explicit FileStream(FileHandle file) : std::ostream(nullptr), buffer(file) { rdbuf(&buffer); }

private:
    FileBuffer buffer;
};

#ifdef _WIN32
// The log file for appending, or null. The name is UTF-8. Never through a
// link or junction, and only a plain file on a disk: a planted reparse
// point, pipe or device gets no records.
std::unique_ptr<std::ostream> openLogFile(const std::string& path) {
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                           int(path.size()), nullptr, 0);
    if (size <= 0) return nullptr;
    std::wstring wide(size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), wide.data(),
                          size);
    // Appending only: every write lands at the end, whoever else appends.
    const HANDLE file =
        ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<FileStream>(file);
}
#else
// The log file for appending, or null. Never through a link, and only a
// regular file of this user's: a log name someone else planted (a link to
// their file, their own file, a pipe) gets no records.
std::unique_ptr<std::ostream> openLogFile(const std::string& path) {
    // Non-blocking, so that a planted pipe without a reader cannot hold
    // the run; it is refused below anyway.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileStream>(fd);
}
#endif

std::string formatMessage(const char* format, va_list args) {
    char buffer[kMessageBuffer];
    if (!format) return std::string();
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return std::string();
    return std::string(buffer, std::min<size_t>(size_t(n), sizeof buffer - 1));
}

}  // namespace

// ---- TheDummyLogger --------------------------------------------------------

TheDummyLogger& TheDummyLogger::instance() {
    static TheDummyLogger logger;
    return logger;
}

int32_t TheDummyLogger::log(int32_t, int32_t, int32_t, const char*, int32_t status, const char*,
                            int32_t) {
    if (status == kNoStatus) return 0;
    return ++dummyStatusCount;
}

int32_t TheDummyLogger::log_stat(int32_t, int32_t status) {
    return status;
}

// ---- PlainLoggerImpl -------------------------------------------------------

PlainLoggerImpl::PlainLoggerImpl() : PlainLoggerImpl(&std::cout) {}

PlainLoggerImpl::PlainLoggerImpl(std::ostream* out, int32_t mask)
    : stream(out), levelMask(mask), clock([] { return std::time(nullptr); }) {}

void PlainLoggerImpl::setStatusText(StatusTextFn fn, void* user) {
    std::lock_guard<std::mutex> lock(mutex);
    statusText = fn;
    statusTextUser = user;
}

void PlainLoggerImpl::setClock(Clock c) {
    std::lock_guard<std::mutex> lock(mutex);
    clock = std::move(c);
}

std::tm PlainLoggerImpl::localNow() const {
    std::time_t now = clock();
    std::tm t{};
#ifdef _WIN32
    localtime_s(&t, &now);
#else
    localtime_r(&now, &t);
#endif
    return t;
}

int32_t PlainLoggerImpl::log(int32_t level, int32_t funCode, int32_t userId, const char* message,
                             int32_t status, const char* methodName, int32_t line) {
    if ((level & levelMask) == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (!stream) return 0;

    // Wraps from the largest to the smallest value and skips 0, which means
    // "no record" to log_stat.
    sequence = int32_t(uint32_t(sequence) + 1u);
    if (sequence == 0) sequence = 1;
    const int32_t record = sequence;

    std::string text;
    text.reserve(256);
    appendTimeLine(text, localNow());
    appendf(text, "%d\tlevel: %d,\tFunCode: %d,\tuser_id: %d,\tstatus: ", record, level, funCode,
            userId);
    if (status != kNoStatus) {
        appendf(text, "%d", status);
        if (statusText) {
            const char* st = statusText(status, statusTextUser);
            text += '(';
            text += st ? st : "(null)";
            text += ')';
        }
    }
    text += '\n';
    if (methodName) {
        text += "\tIn ";
        text += methodName;
        appendf(text, ", line:%d\n", line);
    }
    text += "\tMsg: ";
    // Names and answers from a server never break the record's layout.
    if (message) text += escapeControls(message, "\t");
    text += "\n\n";

    stream->write(text.data(), std::streamsize(text.size()));
    stream->flush();
    return status == kNoStatus ? record : 0;
}

int32_t PlainLoggerImpl::log_stat(int32_t recordId, int32_t status) {
    if (recordId == 0) return status;
    std::lock_guard<std::mutex> lock(mutex);
    if (!stream) return status;

    std::string text;
    appendTimeLine(text, localNow());
    appendf(text, "%u\tlog_stat(): %d", uint32_t(recordId), status);
    if (statusText) {
        const char* st = statusText(status, statusTextUser);
        text += '(';
        text += st ? st : "(null)";
        text += ')';
    }
    text += "\n\n";
    stream->write(text.data(), std::streamsize(text.size()));
    stream->flush();
    return status;
}

// ---- FileLoggerImpl --------------------------------------------------------

FileLoggerImpl::FileLoggerImpl(const char* name_, const char* ext_, int32_t mask, const char* dir_,
                               bool daily_)
    : PlainLoggerImpl(nullptr, mask == 0 ? -1 : mask),
      dir(dir_ ? dir_ : ""),
      name(name_ ? name_ : ""),
      ext(ext_ ? ext_ : ""),
      daily(daily_) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
}

// std::mutex throws only for a broken mutex, where ending the program is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
FileLoggerImpl::~FileLoggerImpl() {
    std::lock_guard<std::mutex> lock(mutex);
    stream = nullptr;
    file.reset();
}

std::string FileLoggerImpl::fileNameFor(const std::tm& date) const {
    std::string fileName = dir + name;
    if (daily) {
        char stamp[32];
        (void)std::snprintf(stamp, sizeof stamp, ".%04d-%02d-%02d", date.tm_year + 1900,
                            date.tm_mon + 1, date.tm_mday);
        fileName += stamp;
    }
    if (!ext.empty()) fileName += "." + ext;
    return fileName;
}

int32_t FileLoggerImpl::log(int32_t level, int32_t funCode, int32_t userId, const char* message,
                            int32_t status, const char* methodName, int32_t line) {
    if ((level & levelMask) == 0) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::tm now = localNow();
        // Only the day of the month is compared: a month later on the same
        // day the old file is kept.
        const bool dayChanged = daily && now.tm_mday != currentDay;
        if (daily) currentDay = now.tm_mday;
        if (!opened || dayChanged) {
            opened = true;
            stream = nullptr;
            // Appending: other processes may read and append while the file
            // is open. A refused file is not asked for again that day.
            file = openLogFile(fileNameFor(now));
            stream = file.get();
        }
    }
    return PlainLoggerImpl::log(level, funCode, userId, message, status, methodName, line);
}

// ---- helpers ---------------------------------------------------------------

int32_t logMessage(Logger* logger, int32_t level, const char* methodName, int32_t line,
                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    return logger->log(level, 0, 0, message.c_str(), kNoStatus, methodName, line);
}

int32_t logStatusMessage(Logger* logger, int32_t level, const char* methodName, int32_t line,
                         int32_t status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    return logger->log(level, 0, 0, message.c_str(), status, methodName, line);
}

MethodTrace::MethodTrace(Logger* l, const char* methodName, int32_t line, const int32_t* r,
                         int32_t level, const char* format, ...)
    : logger(l), result(r) {
    std::string message;
    if (format) {
        va_list args;
        va_start(args, format);
        message = formatMessage(format, args);
        va_end(args);
    } else {
        message = "Entering method ... ";
    }
    record = logger->log(level, 0, 0, message.c_str(), kNoStatus, methodName, line);
}

MethodTrace::~MethodTrace() {
    logger->log_stat(record, result ? *result : kNoStatus);
}

}  // namespace Vexa
