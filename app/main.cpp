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
