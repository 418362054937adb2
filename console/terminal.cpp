/*
 * Writes the console's text to standard error (toOutput being the one path to standard output) and
 * reads answers from standard input. A progress bar is kept on one line, redrawn with a carriage
 * return and an erase-to-end escape, and m_barShown links the calls: line and askLine first erase
 * a shown bar so their text never lands inside it, while endBar keeps the bar by ending its line.
 */
#include "console/terminal.h"

#include <cctype>
#include <iostream>

#include "logging/printable.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace Vexa::console {

// Delegates with the input and error streams' answers; standard output is looked at afterwards
// because the delegated constructor leaves m_outputIsTerminal false.
Terminal::Terminal()
    : Terminal(platform::isTerminal(platform::StandardStream::Input),
               platform::isTerminal(platform::StandardStream::Error), languageOfEnvironment()) {
    m_outputIsTerminal = platform::isTerminal(platform::StandardStream::Output);
}

Terminal::Terminal(bool inputIsTerminal, bool outputIsTerminal, Language language)
    : m_canAsk(inputIsTerminal), m_drawsBar(outputIsTerminal), m_language(language) {}

void Terminal::toError(const std::string& text) {
    platform::writeText(platform::StandardStream::Error, text);
    (void)std::fflush(stderr);
}

void Terminal::toOutput(const std::string& text) {
    platform::writeText(platform::StandardStream::Output, text);
}

std::string Terminal::fromGbk(const std::string& gbk) {
    std::string text = platform::gbkToLocale(gbk);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the CR of a CR LF pair is dropped; a lone CR stays, so "a\r\nb\r" becomes "a\nb\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

void Terminal::clearBar() {
    if (!m_barShown) return;
    // "\r" goes back to the first column and ESC [K erases to the line's end, so the next text
    // starts on the bar's emptied line.
    toError("\r\x1b[K");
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
    toError(escapeControls(text, "\n\t") + "\n");
}

std::optional<std::string> Terminal::askLine(const std::string& prompt) {
    clearBar();
    toError(prompt);
    std::string answer;
    // At the end of input or on a read error, a line end keeps later output from continuing the
    // prompt's line.
    if (!std::getline(std::cin, answer)) {
        toError("\n");
        return std::nullopt;
    }
    // Removes the CR that input with CR LF line ends leaves behind.
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

bool Terminal::askYesNo(const std::string& prompt, bool defaultYes) {
    for (;;) {
        const std::optional<std::string> answer = askLine(prompt);
        // A closed input answers no, so the loop cannot keep asking forever.
        if (!answer) return false;
        std::string a;
        // Whitespace anywhere is dropped and letters lowered: " Y e s " reads as "yes".
        for (char c : *answer)
            if (!std::isspace(static_cast<unsigned char>(c)))
                a += char(std::tolower(static_cast<unsigned char>(c)));
        if (a.empty()) return defaultYes;
        if (a == "y" || a == "yes") return true;
        if (a == "n" || a == "no") return false;
    }
}

int Terminal::width() const {
    return platform::terminalColumns();
}

std::string Terminal::fitColumns(const std::string& text, size_t columns) {
    return platform::fitTerminalColumns(text, columns);
}

void Terminal::drawBar(const std::string& rawText) {
    // One column stays free: a full line would make some terminals wrap.
    const std::string shown =
        fitColumns(escapeControls(rawText), size_t(width() > 1 ? width() - 1 : 1));
    toError("\r" + shown + "\x1b[K");
    m_barShown = true;
}

void Terminal::endBar() {
    if (!m_barShown) return;
    // The bar stays on screen; the line end only moves past it.
    toError("\n");
    m_barShown = false;
}

}  // namespace Vexa::console
