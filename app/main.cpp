// The vexa program: one file that installs, updates or takes over the main
// application, depending on the name it was started under.

#include <QApplication>
#include <QDir>
#include <QFontDatabase>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/console_main.h"
#include "console/console_options.h"
#include "console/exit_status.h"
#include "platform/files.h"
#include "platform/http.h"
#include "startup/run_context.h"
#include "startup/startup_sequence.h"
#include "transfer/error_codes.h"
#include "windows/qt_startup_environment.h"
#include "windows/translations.h"

namespace {

// The program as users get it brings a CJK font in lib/fonts/ beside it
// (packaging/bundle.sh), so that the Chinese texts are drawn on a desktop
// without one.
void addBundledFonts() {
    const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/lib/fonts"));
    for (const QString& name : fonts.entryList({"*.ttf", "*.ttc", "*.otf"}, QDir::Files))
        QFontDatabase::addApplicationFont(fonts.filePath(name));
}

// The bundle brings a fontconfig configuration beside the program: on a
// system without /etc/fonts/fonts.conf fontconfig would otherwise print
// "Fontconfig error" to the terminal. It includes the system's own.
void useBundledFontConfiguration() {
    if (std::getenv("FONTCONFIG_FILE")) return;
    const std::string conf = Vexa::platform::appendPath(
        Vexa::platform::parentFolder(Vexa::platform::modulePath()), "lib/fonts/fonts.conf");
    if (Vexa::platform::isRegularFile(conf)) (void)::setenv("FONTCONFIG_FILE", conf.c_str(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing the program creates is writable by other users, whatever mask
    // it was started with.
    Vexa::platform::restrictCreationMask();
    // Without a display (or when asked to) the terminal front end runs the
    // same sequence and answers with an exit status.
    if (Vexa::console::consoleModeWanted() || Vexa::console::asksForTextOnly(argc, argv))
        return Vexa::console::runConsole(argc, argv);
    Vexa::platform::setProcessArguments(argc, argv);
    Vexa::platform::startHttp();
    int status = 0;
    useBundledFontConfiguration();
    {
        QApplication application(argc, argv);
        // Every window runs in its own loop; the program ends when
        // InitInstance returns, not when some window happens to be the last.
        QApplication::setQuitOnLastWindowClosed(false);
        addBundledFonts();
        const auto chinese = installQtChinese();
        QtStartupEnvironment environment;
        CvexaApp app(environment, Vexa::RunContext{Vexa::configuredUpdateCheckUrl()});
        app.InitInstance();
        // Nothing installed because the user said no: not a success.
        if (environment.certificateRefused()) status = Vexa::console::kExitCertificateRefused;
        // A failed download the user chose not to retry: as on the terminal.
        if (const std::optional<int32_t> code = environment.declinedFailure())
            status = Vexa::console::exitStatusForError(*code == 0 ? Vexa::kErrorUndefined : *code);
    }
    Vexa::platform::stopHttp();
    return status;
}
