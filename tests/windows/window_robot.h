#pragma once
// Drives the program's windows the way a user would while the code under
// test sits in its own event loops (a window run as the main window, a
// message box's exec): a timer on the GUI thread works through a list of
// steps, each retried until what it waits for is on the screen.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QWidget;

namespace vexa::test {

// A message box as the user saw it.
struct SeenMessage {
    std::string caption;  // UTF-8
    std::string text;     // UTF-8
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<QMessageBox::StandardButton> buttons;
};

class WindowRobot : public QObject {
public:
    // A step returns true once it has acted; it is tried again on the next
    // tick otherwise.
    using Step = std::function<bool()>;

    WindowRobot();
    ~WindowRobot() override;

    WindowRobot& then(std::string name, Step step);
    // Waits for a message box, records it and answers with `answer`.
    WindowRobot& answerMessage(std::string name, QMessageBox::StandardButton answer,
                               SeenMessage* seen = nullptr);

    // True when every step has acted.
    bool finished() const { return m_next == m_steps.size(); }
    // Name of the step waited for, or empty.
    std::string waitingFor() const;
    // Message boxes that no step expected (answered with their escape or
    // first button so that the program can go on).
    const std::vector<SeenMessage>& unexpected() const { return m_unexpected; }
    // True when the hang guard had to end the windows.
    bool timedOut() const { return m_timedOut; }

    // After `seconds` without finishing, ends the run: rejects open message
    // boxes and closes every window, so that the code under test returns and
    // the test can fail instead of hanging.
    void armHangGuard(int seconds);

private:
    void tick();
    void giveUp();

    struct Entry {
        std::string name;
        Step step;
    };
    std::vector<Entry> m_steps;
    size_t m_next = 0;
    std::vector<SeenMessage> m_unexpected;
    QTimer m_timer;
    QTimer m_guard;
    bool m_timedOut = false;
    bool m_inTick = false;
    QPointer<QMessageBox> m_lastBox;
};

// The message box now waiting for an answer, or null.
QMessageBox* activeMessageBox();
SeenMessage describe(QMessageBox* box);

// The first visible top-level window of type T, or null.
template <class T>
T* visibleWindow();

// A left click in the middle of the button.
void click(QAbstractButton* button);
// The same click from the event loop, so that a step whose click opens a
// modal box does not wait inside it.
void clickLater(QAbstractButton* button);

// Waits (processing events) until `ready` holds; false when `seconds` pass
// first. A hang guard, not a timing check.
bool waitUntil(const std::function<bool()>& ready, int seconds = 60);

// An executable shell script at `path`.
void writeScript(const std::string& path, const std::string& body);

// True while some process runs with `folder` as its working directory.
bool processRunsIn(const std::string& folder);

// The lines of a file (empty when missing).
std::vector<std::string> fileLines(const std::string& path);

// A setup stand-in for packages: records "<argument>|<working folder>" in
// "setup-record.txt" beside itself.
std::string setupStandIn();

}  // namespace vexa::test

#include <QApplication>

template <class T>
T* vexa::test::visibleWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<T*>(widget); window && window->isVisible()) return window;
    return nullptr;
}
