/*
 * Implements the robot and its helpers. A 10 ms timer on the GUI thread calls tick, which tries
 * the current step and moves on only when the step returns true, so steps act strictly in the
 * order they were added. A message box that stays up for a whole tick with no step taking it is
 * recorded and dismissed. The "vexaAnswered" property marks boxes already being answered, so that
 * tick leaves them alone. The single-shot guard, once armed, calls giveUp to reject modal windows
 * and close skinned windows, so that a blocking exec or main-window loop returns.
 */
#include "tests/windows/window_robot.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "windows/skinned_dialog.h"

namespace vexa::test {

WindowRobot::WindowRobot() {
    connect(&m_timer, &QTimer::timeout, this, &WindowRobot::tick);
    // Started here, so steps added right after construction are tried from the first event-loop
    // turn.
    m_timer.start(10);
    m_guard.setSingleShot(true);
    connect(&m_guard, &QTimer::timeout, this, &WindowRobot::giveUp);
}

WindowRobot::~WindowRobot() = default;

WindowRobot& WindowRobot::then(std::string name, Step step) {
    m_steps.push_back({std::move(name), std::move(step)});
    return *this;
}

WindowRobot& WindowRobot::answerMessage(std::string name, QMessageBox::StandardButton answer,
                                        SeenMessage* seen) {
    return then(std::move(name), [answer, seen] {
        QMessageBox* box = activeMessageBox();
        if (!box) return false;
        if (seen) *seen = describe(box);
        QAbstractButton* button = box->button(answer);
        // Returning false keeps the step pending; if the box stays up, the next tick treats it as
        // unexpected and dismisses it.
        if (!button) return false;
        box->setProperty("vexaAnswered", true);
        clickLater(button);
        return true;
    });
}

std::string WindowRobot::waitingFor() const {
    // Indexing is only reached when unfinished, so m_next is then a valid step.
    return finished() ? std::string() : m_steps[m_next].name;
}

void WindowRobot::armHangGuard(int seconds) {
    m_guard.start(seconds * 1000);
}

void WindowRobot::tick() {
    // A step may open a nested loop (a click that shows a message box); the
    // timer then fires inside it and must not re-enter the same step.
    if (m_inTick) return;
    m_inTick = true;
    QMessageBox* box = activeMessageBox();
    if (!finished() && m_steps[m_next].step()) {
        ++m_next;
        // Cleared so that a box seen before the step acted is not judged on the next tick.
        m_lastBox = nullptr;
    } else if (box && box == m_lastBox && !box->property("vexaAnswered").toBool()) {
        // Up for a whole tick and no step wanted it.
        m_unexpected.push_back(describe(box));
        m_lastBox = nullptr;
        box->setProperty("vexaAnswered", true);
        QAbstractButton* escape = box->escapeButton();
        // A box with no buttons gets no click, since clickLater's guarded pointer is then null.
        clickLater(escape ? escape : box->buttons().value(0));
    } else {
        m_lastBox = box;
    }
    m_inTick = false;
}

void WindowRobot::giveUp() {
    if (finished()) return;
    m_timedOut = true;
    m_timer.stop();
    // Capped at ten passes, stopping as soon as no modal window remains.
    for (int i = 0; i < 10; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) break;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) m_unexpected.push_back(describe(box));
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<SkinnedDialog*>(widget); window && !window->isClosed())
            window->close();
}

QMessageBox* activeMessageBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

SeenMessage describe(QMessageBox* box) {
    SeenMessage seen;
    seen.caption = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    seen.icon = box->icon();
    for (QAbstractButton* button : box->buttons())
        seen.buttons.push_back(box->standardButton(button));
    return seen;
}

void click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

void clickLater(QAbstractButton* button) {
    // The guarded pointer skips the click if the button is deleted before the zero-delay timer
    // fires.
    QPointer<QAbstractButton> target(button);
    QTimer::singleShot(0, [target] {
        if (target) click(target);
    });
}

bool waitUntil(const std::function<bool()>& ready, int seconds) {
    return QTest::qWaitFor(ready, seconds * 1000);
}

void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, body);
    chmod(path.c_str(), 0755);
}

bool processRunsIn(const std::string& folder) {
    char wanted[PATH_MAX];
    // The resolved path is compared because the cwd links hold resolved paths. A folder that does
    // not exist gives false.
    if (!realpath(folder.c_str(), wanted)) return false;
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        // Only numeric entries are processes.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char cwd[PATH_MAX];
        const std::string link = std::string("/proc/") + entry->d_name + "/cwd";
        // readlink adds no terminator, so only n bytes are used. Unreadable links give n ≤ 0 and
        // are skipped.
        const ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
        if (n > 0 && std::string(cwd, size_t(n)) == wanted) found = true;
    }
    closedir(proc);
    return found;
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A missing or unreadable file yields an empty vector.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string setupStandIn() {
    return "#!/bin/sh\n"
           "echo \"$1|$(pwd)\" >> \"$(dirname \"$0\")/setup-record.txt\"\n";
}

}  // namespace vexa::test
