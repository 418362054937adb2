#pragma once
// The start-up environment of the real program with its Qt front end: the
// messages, the root store's question and the windows. Everything else is
// the system environment's.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "startup/system_environment.h"

class CInstalldlg;

class QtStartupEnvironment : public Vexa::SystemStartupEnvironment {
public:
    QtStartupEnvironment();
    ~QtStartupEnvironment() override;

    // OK box, warning icon, the product's caption.
    void frameworkMessage(const std::string& text, Vexa::Outcome outcome) override;
    // OK box captioned "Vexa温馨提示：".
    void directMessage(const std::string& text, Vexa::Outcome outcome) override;
    // Runs the requested window until it closes.
    void runWindow(const Vexa::WindowRequest& request) override;

    // Stands in for the system's own question before a root certificate is
    // added: the user compares the thumbprint with what the maker gives.
    bool confirmAdd(const std::string& subject, const std::string& sha1Thumbprint) override;

    // The steps that wait on the network or read the whole installation run
    // before any window exists: each runs on a thread of its own, and when
    // it takes longer than a moment a window like the progress window says
    // what is happening, keeps painting, and stays until a message or the
    // next window takes over.
    int checkNewVersion(const std::string& url, int32_t curVer, const char* prd, int32_t chn,
                        const char* uid, int32_t& targetVersion, std::string& baseUrl,
                        std::string& packageDir, std::string& fileListUrl) override;
    int checkRelease(const std::string& installDir, const std::string& baseUrl,
                     const std::string& fileListUrl) override;
    int checkLocalFiles() override;
    int downloadFile(const std::string& path, const std::string& url, int64_t maxBytes) override;
    int refreshFile(const std::string& path, const std::string& url, int64_t maxBytes) override;
    bool launchApplication(const std::string& folder) override;

    // The user refused the maker's certificate twice: the run ends without
    // anything installed, which the exit status says.
    bool certificateRefused() const { return m_certificateRefused; }
    // The error code of a failed download the user chose not to retry.
    std::optional<int32_t> declinedFailure() const { return m_declinedFailure; }

    // The window shown while a step runs (null until one took long enough).
    CInstalldlg* busyWindow() const { return m_busy.get(); }
    // How long a step runs before the window appears.
    static constexpr int kBusyDelayMs = 400;

private:
    void runBusy(const char* gbkText, const std::function<void()>& step);
    void hideBusy();
    void noteDeclinedFailure(const CInstalldlg* progress);

    std::unique_ptr<CInstalldlg> m_busy;
    bool m_certificateRefused = false;
    std::optional<int32_t> m_declinedFailure;
};
