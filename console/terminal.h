#pragma once
// The console's input and output: messages and status lines on standard
// error in the run's language (texts converted from GBK to the terminal's
// encoding), questions read from standard input when it is a terminal, and
// a progress bar that is redrawn in place when standard error is one.

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "console/console_texts.h"
#include "startup/outcome.h"

namespace Vexa::console {

class Terminal {
public:
    // Looks at the standard streams and the locale once.
    Terminal();
    // For tests: explicit answers to "is a terminal" (standard output then
    // never is one).
    Terminal(bool inputIsTerminal, bool outputIsTerminal, Language language = Language::English);

    Language language() const { return m_language; }
    // One of the console's texts in the run's language.
    std::string say(Say what, std::initializer_list<std::string> arguments = {}) const {
        return console::say(m_language, what, arguments);
    }

    // Questions can be asked (standard input is a terminal).
    bool canAsk() const { return m_canAsk; }
    // The progress bar is drawn in place (standard error is a terminal).
    bool drawsBar() const { return m_drawsBar; }
    // Long texts go through a pager: somebody reads standard output at a
    // terminal and can answer the pager.
    bool pagesText() const { return m_canAsk && m_outputIsTerminal; }

    // "[tag] text" with a message of the program (GBK) in the run's
    // language; CR LF pairs become line ends.
    void message(const std::string& tag, const std::string& gbkText, Outcome outcome);
    // The same under the caption of the windows' prompts.
    void prompt(const std::string& gbkText, Outcome outcome);
    // A line of the console's own (ASCII or the locale's encoding).
    void line(const std::string& text);

    // Prints the prompt and reads one line (without its end). Nothing at the
    // end of input.
    std::optional<std::string> askLine(const std::string& prompt);
    // A yes/no question: "y"/"yes" or "n"/"no" in any case, an empty line
    // takes the default, the end of input counts as no; anything else asks
    // again.
    bool askYesNo(const std::string& prompt, bool defaultYes);

    // Replaces the bar line with `text` (cut to the terminal's width).
    void drawBar(const std::string& text);
    // Ends the bar line so that later output starts on a line of its own.
    void endBar();

    // Columns of the terminal on standard error (80 when unknown).
    int width() const;

    // GBK to the terminal's encoding with CR LF as LF.
    static std::string fromGbk(const std::string& gbkText);

    // The longest start of `text` (in the terminal's encoding, as fromGbk
    // gives it) that takes at most `columns` columns on the terminal: wide
    // characters (CJK) take two, combining marks none, and each byte that
    // does not decode one. Never cuts a character in two.
    static std::string fitColumns(const std::string& text, size_t columns);

    // Text (the terminal's encoding) to standard error or output as it is;
    // a Windows console gets it as UTF-16.
    static void toError(const std::string& text);
    static void toOutput(const std::string& text);

private:
    void clearBar();

    bool m_canAsk;
    bool m_drawsBar;
    bool m_outputIsTerminal = false;
    Language m_language;
    bool m_barShown = false;
};

}  // namespace Vexa::console
