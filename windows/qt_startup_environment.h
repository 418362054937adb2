#pragma once
// The start-up environment of the real program with its Qt front end: the
// messages, the root store's question and the windows. Everything else is
// the system environment's.

#include <string>

#include "startup/system_environment.h"

class QtStartupEnvironment : public Vexa::SystemStartupEnvironment {
public:
    // OK box, warning icon, the product's caption.
    void frameworkMessage(const std::string& text, Vexa::Outcome outcome) override;
    // OK box captioned "Vexa温馨提示：".
    void directMessage(const std::string& text, Vexa::Outcome outcome) override;
    // Runs the requested window until it closes.
    void runWindow(const Vexa::WindowRequest& request) override;

    // Stands in for the system's own question before a root certificate is
    // added: the user compares the thumbprint with what the maker gives.
    bool confirmAdd(const std::string& subject, const std::string& sha1Thumbprint) override;
};
