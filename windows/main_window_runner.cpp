/*
 * Initialises the window, shows it only if initialisation left it open, and blocks in a local loop
 * until windowClosed fires.
 */
#include "windows/main_window_runner.h"

#include <QEventLoop>

#include "startup/application_launch.h"
#include "windows/skinned_dialog.h"

void runAsMainWindow(SkinnedDialog& window) {
    Vexa::enableDebugPrivilege();
    QEventLoop loop;
    QObject::connect(&window, &SkinnedDialog::windowClosed, &loop, &QEventLoop::quit);
    window.OnInitDialog();
    if (window.isClosed()) return;
    window.show();
    if (window.isClosed()) return;
    loop.exec();
}
