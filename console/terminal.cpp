#include "console/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <iostream>

#include "logging/printable.h"
#include "platform/text.h"

namespace Vexa::console {

Terminal::Terminal() : Terminal(isatty(STDIN_FILENO) == 1, isatty(STDERR_FILENO) == 1) {}

Terminal::Terminal(bool inputIsTerminal, bool outputIsTerminal)
    : m_canAsk(inputIsTerminal), m_drawsBar(outputIsTerminal) {}

std::string Terminal::fromGbk(const std::string& gbk) {
    std::string text = platform::gbkToLocale(gbk);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

void Terminal::clearBar() {
    if (!m_barShown) return;
    std::fputs("\r\x1b[K", stderr);
    m_barShown = false;
}

void Terminal::message(const std::string& tag, const std::string& gbkText) {
    line("[" + tag + "] " + fromGbk(gbkText));
}

void Terminal::line(const std::string& text) {
    clearBar();
    // File names and texts from the server reach the terminal as text only.
    std::fputs(escapeControls(text, "\n\t").c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::optional<std::string> Terminal::askLine(const std::string& prompt) {
    clearBar();
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::fputc('\n', stderr);
        return std::nullopt;
    }
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

bool Terminal::askYesNo(const std::string& prompt, bool defaultYes) {
    for (;;) {
        const std::optional<std::string> answer = askLine(prompt);
        if (!answer) return false;
        std::string a;
        for (char c : *answer)
            if (!std::isspace(static_cast<unsigned char>(c)))
                a += char(std::tolower(static_cast<unsigned char>(c)));
        if (a.empty()) return defaultYes;
        if (a == "y" || a == "yes") return true;
        if (a == "n" || a == "no") return false;
    }
}

int Terminal::width() const {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void Terminal::drawBar(const std::string& rawText) {
    const std::string text = escapeControls(rawText);
    // One column stays free: a full line would make some terminals wrap.
    const size_t columns = size_t(width() > 1 ? width() - 1 : 1);
    std::string shown;
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool continuation = (c & 0xC0) == 0x80;
        if (!continuation && ++count > columns) break;
        shown += text[i];
    }
    std::fputs("\r", stderr);
    std::fputs(shown.c_str(), stderr);
    std::fputs("\x1b[K", stderr);
    std::fflush(stderr);
    m_barShown = true;
}

void Terminal::endBar() {
    if (!m_barShown) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    m_barShown = false;
}

}  // namespace Vexa::console
