#include "windows/message_boxes.h"

#include <QMessageBox>

#include "controls/text_support.h"
#include "startup/startup_sequence.h"

QString frameworkCaption() {
    return fromGbk(Vexa::StartupText::kDirectCaption);
}

void showFrameworkMessage(QWidget* owner, const std::string& gbkText) {
    QMessageBox box(QMessageBox::Warning, frameworkCaption(), fromGbk(gbkText), QMessageBox::Ok,
                    owner);
    box.exec();
}

void showDirectMessage(const std::string& gbkText) {
    QMessageBox box(QMessageBox::NoIcon, fromGbk(Vexa::StartupText::kDirectCaption),
                    fromGbk(gbkText), QMessageBox::Ok);
    box.exec();
}

bool askOkCancel(QWidget* owner, const std::string& gbkText) {
    QMessageBox box(QMessageBox::NoIcon, fromGbk(Vexa::StartupText::kDirectCaption),
                    fromGbk(gbkText), QMessageBox::Ok | QMessageBox::Cancel, owner);
    box.setEscapeButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}
