#include "platform/terminal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/win_common.h"

namespace Vexa::platform {

namespace {

HANDLE handleOf(StandardStream stream) {
    switch (stream) {
        case StandardStream::Input:
            return ::GetStdHandle(STD_INPUT_HANDLE);
        case StandardStream::Output:
            return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case StandardStream::Error:
            break;
    }
    return ::GetStdHandle(STD_ERROR_HANDLE);
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(handle, &mode);
}

// One UTF-8 character at text[at]: its code point and length; length 0
// when the bytes do not decode.
struct Decoded {
    uint32_t code = 0;
    size_t length = 0;
};

Decoded decodeUtf8(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return {};
    }
    if (at + length > text.size()) return {};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {};
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

// Columns a console gives a character: East Asian wide and full-width
// forms two, combining marks none.
int columnsOf(uint32_t code) {
    if ((code >= 0x0300 && code <= 0x036F) || (code >= 0x200B && code <= 0x200F)) return 0;
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
    return wide ? 2 : 1;
}

const std::string* interruptLine = nullptr;
int interruptStatus = 130;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interruptLine) writeText(StandardStream::Error, *interruptLine);
    // As a kill would: no destructors, every transfer keeps its record.
    ::TerminateProcess(::GetCurrentProcess(), UINT(interruptStatus));
    return TRUE;
}

}  // namespace

bool isTerminal(StandardStream stream) {
    return isConsole(handleOf(stream));
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(handleOf(StandardStream::Error), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return 80;
}

void writeText(StandardStream stream, const std::string& text) {
    // What went through the C library before comes first; this goes
    // straight to the handle, so nothing waits in a buffer when Ctrl+C
    // ends the process.
    (void)std::fflush(stream == StandardStream::Output ? stdout : stderr);
    const HANDLE handle = handleOf(stream);
    if (!isConsole(handle)) {
        DWORD written = 0;
        for (size_t done = 0; done < text.size(); done += written) {
            const DWORD chunk = DWORD(std::min<size_t>(text.size() - done, 1 << 20));
            if (!::WriteFile(handle, text.data() + done, chunk, &written, nullptr) || written == 0)
                return;
        }
        return;
    }
    const std::wstring wide = win::widen(text, CP_UTF8, false);
    DWORD written = 0;
    for (size_t done = 0; done < wide.size(); done += written) {
        const DWORD chunk = DWORD(std::min<size_t>(wide.size() - done, 8192));
        if (!::WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0)
            return;
    }
}

std::string fitTerminalColumns(const std::string& text, size_t columns) {
    size_t used = 0;
    size_t end = 0;
    while (end < text.size()) {
        const Decoded d = decodeUtf8(text, end);
        // A byte that does not decode shows as one replacement character.
        const size_t length = d.length == 0 ? 1 : d.length;
        const int width = d.length == 0 ? 1 : columnsOf(d.code);
        if (used + size_t(width) > columns) break;
        used += size_t(width);
        end += length;
    }
    return text.substr(0, end);
}

std::string userLanguageName() {
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ? "zh_CN" : "en_US";
}

void exitOnInterrupt(const std::string& line, int status) {
    interruptLine = &line;
    interruptStatus = status;
    ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

}  // namespace Vexa::platform
