#pragma once
// The console's input and output: messages and status lines on standard
// error (texts converted from GBK to the terminal's encoding), questions
// read from standard input when it is a terminal, and a progress bar that
// is redrawn in place when standard error is one.

#include <cstdio>
#include <optional>
#include <string>

namespace Vexa::console {

class Terminal {
public:
    // Looks at the standard streams once.
    Terminal();
    // For tests: explicit answers to "is a terminal".
    Terminal(bool inputIsTerminal, bool outputIsTerminal);

    // Questions can be asked (standard input is a terminal).
    bool canAsk() const { return m_canAsk; }
    // The progress bar is drawn in place (standard error is a terminal).
    bool drawsBar() const { return m_drawsBar; }

    // "[tag] text" with a GBK text; CR LF pairs become line ends.
    void message(const std::string& tag, const std::string& gbkText);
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

private:
    void clearBar();

    bool m_canAsk;
    bool m_drawsBar;
    bool m_barShown = false;
};

}  // namespace Vexa::console
