/*
 * Implements the terminal calls with POSIX descriptors, ioctl, the C library's multibyte functions
 * and a SIGINT handler. fitTerminalColumns measures width through MeasuringLocale, which switches
 * the calling thread to UTF-8 only while the locale's codeset is plain ASCII. exitOnInterrupt
 * stores a line and a status in file-level variables that the signal handler reads later.
 */
#include "platform/terminal.h"

#include <langinfo.h>
#include <clocale>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace Vexa::platform {

namespace {

int descriptor(StandardStream stream) {
    switch (stream) {
        case StandardStream::Input:
            return STDIN_FILENO;
        case StandardStream::Output:
            return STDOUT_FILENO;
        case StandardStream::Error:
            break;
    }
    return STDERR_FILENO;
}

// Texts are measured in the terminal's locale, except where that is plain
// ASCII: gbkToLocale writes UTF-8 then, so they are measured as UTF-8
// (C.UTF-8, for this thread only).
class MeasuringLocale {
public:
    MeasuringLocale() {
        const char* codeset = nl_langinfo(CODESET);
        if (codeset && *codeset && std::strcmp(codeset, "ANSI_X3.4-1968") != 0 &&
            std::strcmp(codeset, "ASCII") != 0)
            return;
        // Made once per process and kept for its lifetime, shared by every thread that measures.
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        // Without it every byte from 0x80 on counts one column: never less
        // than the terminal shows.
        if (utf8) m_previous = uselocale(utf8);
    }
    ~MeasuringLocale() {
        if (m_previous) uselocale(m_previous);
    }
    MeasuringLocale(const MeasuringLocale&) = delete;
    MeasuringLocale& operator=(const MeasuringLocale&) = delete;

private:
    locale_t m_previous = locale_t(nullptr);
};

// Set by exitOnInterrupt and read only by onInterrupt; 130 is the status until a call sets one.
const std::string* interruptLine = nullptr;
int interruptStatus = 130;

// Only async-signal-safe calls here.
extern "C" void onInterrupt(int) {
    if (interruptLine) {
        const ssize_t ignored =
            ::write(STDERR_FILENO, interruptLine->data(), interruptLine->size());
        (void)ignored;
    }
    ::_exit(interruptStatus);
}

}  // namespace

bool isTerminal(StandardStream stream) {
    return isatty(descriptor(stream)) == 1;
}

int terminalColumns() {
    winsize size{};
    // Asked of standard error, so a redirected stderr gives 80 even when stdout is a terminal.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void writeText(StandardStream stream, const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(),
                      stream == StandardStream::Output ? stdout : stderr);
}

std::string fitTerminalColumns(const std::string& text, size_t columns) {
    const MeasuringLocale measuring;
    std::mbstate_t state{};
    size_t used = 0;
    size_t end = 0;
    while (end < text.size()) {
        wchar_t character = 0;
        size_t length = std::mbrtowc(&character, text.data() + end, text.size() - end, &state);
        int width = 1;
        // -1 is an invalid sequence and -2 one cut off at the end of the text. The shift state is
        // reset so that decoding starts fresh at the next byte.
        if (length == size_t(-1) || length == size_t(-2)) {
            // Shown as one replacement character per byte at most.
            length = 1;
            state = std::mbstate_t{};
        } else {
            if (length == 0) length = 1;  // a NUL byte
            const int w = wcwidth(character);
            width = w < 0 ? 1 : w;
        }
        // Zero-width characters still fit at the limit, so a combining mark stays with its base.
        // For example, "中a" in UTF-8 with 2 columns: 中 uses 2, then 'a' would make 3, so "中" is
        // returned.
        if (used + size_t(width) > columns) break;
        used += size_t(width);
        end += length;
    }
    return text.substr(0, end);
}

// The value is returned whole, codeset included, e.g. "zh_CN.UTF-8".
std::string userLanguageName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

// The line and status are stored before the handler is installed, so the handler, once in place,
// already finds this call's values. A later call replaces both.
void exitOnInterrupt(const std::string& line, int status) {
    interruptLine = &line;
    interruptStatus = status;
    struct sigaction interrupt {};
    interrupt.sa_handler = &onInterrupt;
    sigemptyset(&interrupt.sa_mask);
    ::sigaction(SIGINT, &interrupt, nullptr);
}

}  // namespace Vexa::platform
