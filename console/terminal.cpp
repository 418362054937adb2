#include "console/terminal.h"

#include <langinfo.h>
#include <clocale>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <iostream>

#include "logging/printable.h"
#include "platform/text.h"

namespace Vexa::console {

namespace {

// Texts are measured in the terminal's locale, except where that is plain
// ASCII: platform::gbkToLocale writes UTF-8 then, so they are measured as
// UTF-8 (C.UTF-8, for this thread only).
class MeasuringLocale {
public:
    MeasuringLocale() {
        const char* codeset = nl_langinfo(CODESET);
        if (codeset && *codeset && std::strcmp(codeset, "ANSI_X3.4-1968") != 0 &&
            std::strcmp(codeset, "ASCII") != 0)
            return;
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

}  // namespace

Terminal::Terminal()
    : Terminal(isatty(STDIN_FILENO) == 1, isatty(STDERR_FILENO) == 1, languageOfEnvironment()) {
    m_outputIsTerminal = isatty(STDOUT_FILENO) == 1;
}

Terminal::Terminal(bool inputIsTerminal, bool outputIsTerminal, Language language)
    : m_canAsk(inputIsTerminal), m_drawsBar(outputIsTerminal), m_language(language) {}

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
    (void)std::fputs("\r\x1b[K", stderr);
    m_barShown = false;
}

void Terminal::message(const std::string& tag, const std::string& gbkText, Outcome outcome) {
    line("[" + tag + "] " + programText(m_language, gbkText, outcome));
}

void Terminal::prompt(const std::string& gbkText, Outcome outcome) {
    message(say(Say::kCaption), gbkText, outcome);
}

void Terminal::line(const std::string& text) {
    clearBar();
    // File names and texts from the server reach the terminal as text only.
    (void)std::fputs(escapeControls(text, "\n\t").c_str(), stderr);
    (void)std::fputc('\n', stderr);
    (void)std::fflush(stderr);
}

std::optional<std::string> Terminal::askLine(const std::string& prompt) {
    clearBar();
    (void)std::fputs(prompt.c_str(), stderr);
    (void)std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        (void)std::fputc('\n', stderr);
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

std::string Terminal::fitColumns(const std::string& text, size_t columns) {
    const MeasuringLocale measuring;
    std::mbstate_t state{};
    size_t used = 0;
    size_t end = 0;
    while (end < text.size()) {
        wchar_t character = 0;
        size_t length = std::mbrtowc(&character, text.data() + end, text.size() - end, &state);
        int width = 1;
        if (length == size_t(-1) || length == size_t(-2)) {
            // Shown as one replacement character per byte at most.
            length = 1;
            state = std::mbstate_t{};
        } else {
            if (length == 0) length = 1;  // a NUL byte
            const int w = wcwidth(character);
            width = w < 0 ? 1 : w;
        }
        if (used + size_t(width) > columns) break;
        used += size_t(width);
        end += length;
    }
    return text.substr(0, end);
}

void Terminal::drawBar(const std::string& rawText) {
    // One column stays free: a full line would make some terminals wrap.
    const std::string shown =
        fitColumns(escapeControls(rawText), size_t(width() > 1 ? width() - 1 : 1));
    (void)std::fputs("\r", stderr);
    (void)std::fputs(shown.c_str(), stderr);
    (void)std::fputs("\x1b[K", stderr);
    (void)std::fflush(stderr);
    m_barShown = true;
}

void Terminal::endBar() {
    if (!m_barShown) return;
    (void)std::fputc('\n', stderr);
    (void)std::fflush(stderr);
    m_barShown = false;
}

}  // namespace Vexa::console
