#pragma once
// The program's two kinds of message boxes and its OK/Cancel question.
// Texts are GBK; each box runs modally and returns when it is answered.

#include <QString>
#include <string>

class QMessageBox;
class QWidget;

// Caption of the framework's boxes: the product's caption, as on the
// program's own boxes (a file name such as "KX" tells the user nothing).
QString frameworkCaption();

// The framework's notice: OK only, warning icon, the framework caption,
// owned by `owner` (may be null).
void showFrameworkMessage(QWidget* owner, const std::string& gbkText);

// A notice captioned "Vexa温馨提示：", OK only, without owner or icon.
void showDirectMessage(const std::string& gbkText);

// A question captioned "Vexa温馨提示：" with OK and Cancel, owned by `owner`.
// True for OK; Cancel, Escape and closing the box answer false.
bool askOkCancel(QWidget* owner, const std::string& gbkText);

// The same question where OK means trying again: its buttons say 重试 and
// 取消. True for 重试.
bool askRetryCancel(QWidget* owner, const std::string& gbkText);

// The skin's buttons in a box: the default one primary, the others
// secondary, all with the focus ring.
void applySkinLook(QMessageBox& box);
