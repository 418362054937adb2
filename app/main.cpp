// The vexa program: one file that installs, updates or takes over the main
// application, depending on the name it was started under.

#include <QApplication>
#include <QMessageBox>
#include <QStringDecoder>

#include <curl/curl.h>

#include "platform/files.h"
#include "startup/startup_sequence.h"
#include "startup/system_environment.h"

namespace {

QString fromGbk(const std::string& text) {
    QStringDecoder decoder("GBK");
    return decoder(QByteArray::fromStdString(text));
}

class QtStartupEnvironment : public Vexa::SystemStartupEnvironment {
public:
    void frameworkMessage(const std::string& text) override {
        const auto id = Vexa::deriveProgramIdentity(modulePath(), {});
        QMessageBox::warning(nullptr, QString::fromStdString(id.baseName), fromGbk(text));
    }
    void directMessage(const std::string& text) override {
        QMessageBox::information(nullptr, fromGbk(Vexa::StartupText::kDirectCaption),
                                 fromGbk(text));
    }
    void runWindow(const Vexa::WindowRequest&) override {}

    // Stands in for the system's own question before a root certificate is
    // added: the user compares the thumbprint with what the maker gives.
    bool confirmAdd(const std::string& subject, const std::string& sha1Thumbprint) override {
        QString thumbprint;
        for (size_t i = 0; i < sha1Thumbprint.size(); i += 8) {
            if (i > 0) thumbprint += ' ';
            thumbprint += QString::fromStdString(sha1Thumbprint.substr(i, 8));
        }
        const QString text =
            fromGbk(kConsentIssuer) + "\n\n" + QString::fromUtf8(subject) + "\n\n" +
            fromGbk(kConsentCheck) + "\n" + fromGbk(kConsentThumbprint) + thumbprint + "\n\n" +
            fromGbk(kConsentQuestion);
        return QMessageBox::warning(nullptr, fromGbk(kConsentCaption), text,
                                    QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No) == QMessageBox::Yes;
    }

private:
    // 安全警告
    static constexpr const char* kConsentCaption = "\xB0\xB2\xC8\xAB\xBE\xAF\xB8\xE6";
    // 您即将从一个声称代表如下的证书颁发机构安装证书：
    static constexpr const char* kConsentIssuer =
        "\xC4\xFA\xBC\xB4\xBD\xAB\xB4\xD3\xD2\xBB\xB8\xF6\xC9\xF9\xB3\xC6\xB4\xFA\xB1\xED"
        "\xC8\xE7\xCF\xC2\xB5\xC4\xD6\xA4\xCA\xE9\xB0\xE4\xB7\xA2\xBB\xFA\xB9\xB9\xB0\xB2"
        "\xD7\xB0\xD6\xA4\xCA\xE9\xA3\xBA";
    // 无法验证此证书是否确实来自该机构。请与其联系，核对以下指纹：
    static constexpr const char* kConsentCheck =
        "\xCE\xDE\xB7\xA8\xD1\xE9\xD6\xA4\xB4\xCB\xD6\xA4\xCA\xE9\xCA\xC7\xB7\xF1\xC8\xB7"
        "\xCA\xB5\xC0\xB4\xD7\xD4\xB8\xC3\xBB\xFA\xB9\xB9\xA1\xA3\xC7\xEB\xD3\xEB\xC6\xE4"
        "\xC1\xAA\xCF\xB5\xA3\xAC\xBA\xCB\xB6\xD4\xD2\xD4\xCF\xC2\xD6\xB8\xCE\xC6\xA3\xBA";
    // 指纹(sha1)：
    static constexpr const char* kConsentThumbprint = "\xD6\xB8\xCE\xC6(sha1)\xA3\xBA";
    // 是否安装此证书？
    static constexpr const char* kConsentQuestion =
        "\xCA\xC7\xB7\xF1\xB0\xB2\xD7\xB0\xB4\xCB\xD6\xA4\xCA\xE9\xA3\xBF";
};

}  // namespace

int main(int argc, char** argv) {
    Vexa::platform::setProcessArguments(argc, argv);
    curl_global_init(CURL_GLOBAL_ALL);
    QApplication application(argc, argv);
    {
        QtStartupEnvironment environment;
        CvexaApp app(environment);
        app.InitInstance();
    }
    curl_global_cleanup();
    return 0;
}
