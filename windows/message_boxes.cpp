#include "windows/message_boxes.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QStringList>

#include "controls/skin_style.h"
#include "controls/text_support.h"
#include "startup/startup_sequence.h"

namespace {
// Texts up to this many characters stay on one line; longer phrases are
// broken before "或者" (or).
constexpr qsizetype kShortLine = 16;
// Beyond this a line is left to Qt's own wrapping.
constexpr qsizetype kLongestLine = 24;

// Qt wraps Chinese between any two characters, which can split a word
// (正|确). The box shows a long text as lines broken where phrases end:
// after clause punctuation and, in a line still long, before "或者".
void showInPhraseLines(QMessageBox& box) {
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label == nullptr || box.layout() == nullptr) return;
    const QString text = label->text();
    if (text.size() <= kShortLine * 5 / 4 || text.contains(QLatin1Char('\n'))) return;
    const QString clauseEnds = QStringLiteral("，；：。！？");
    const QString orWord = QStringLiteral("或者");
    QStringList lines;
    QString clause;
    for (qsizetype i = 0; i < text.size(); ++i) {
        clause += text[i];
        if (!clauseEnds.contains(text[i]) && i + 1 < text.size()) continue;
        qsizetype from = 0;
        for (qsizetype at = clause.indexOf(orWord, 1); clause.size() > kShortLine && at > 0;
             at = clause.indexOf(orWord, from + 1)) {
            lines << clause.mid(from, at - from);
            from = at;
        }
        lines << clause.mid(from);
        clause.clear();
    }
    for (const QString& line : lines)
        if (line.size() > kLongestLine) return;
    // The box's own label keeps the text (QMessageBox::text() reads it); a
    // label with the lines takes its place on the screen.
    auto* shown = new QLabel(lines.join(QLatin1Char('\n')), &box);
    shown->setObjectName(QStringLiteral("vexa_msgbox_lines"));
    shown->setTextFormat(Qt::PlainText);
    shown->setTextInteractionFlags(label->textInteractionFlags());
    shown->setAlignment(label->alignment());
    shown->setContentsMargins(label->contentsMargins());
    shown->setWordWrap(false);
    delete box.layout()->replaceWidget(label, shown);
    label->hide();
}
}  // namespace

void applySkinLook(QMessageBox& box) {
    box.setStyleSheet(SkinStyle::styleSheet());
    // The style's stock icons on the buttons look dated beside the skin.
    for (QAbstractButton* button : box.buttons()) button->setIcon(QIcon());
}

QString frameworkCaption() {
    return fromGbk(Vexa::StartupText::kDirectCaption);
}

void showFrameworkMessage(QWidget* owner, const std::string& gbkText) {
    QMessageBox box(QMessageBox::Warning, frameworkCaption(), fromGbk(gbkText), QMessageBox::Ok,
                    owner);
    applySkinLook(box);
    showInPhraseLines(box);
    box.exec();
}

void showDirectMessage(const std::string& gbkText) {
    QMessageBox box(QMessageBox::NoIcon, fromGbk(Vexa::StartupText::kDirectCaption),
                    fromGbk(gbkText), QMessageBox::Ok);
    applySkinLook(box);
    showInPhraseLines(box);
    box.exec();
}

bool askOkCancel(QWidget* owner, const std::string& gbkText) {
    QMessageBox box(QMessageBox::NoIcon, fromGbk(Vexa::StartupText::kDirectCaption),
                    fromGbk(gbkText), QMessageBox::Ok | QMessageBox::Cancel, owner);
    box.setEscapeButton(QMessageBox::Cancel);
    applySkinLook(box);
    showInPhraseLines(box);
    return box.exec() == QMessageBox::Ok;
}

bool askRetryCancel(QWidget* owner, const std::string& gbkText) {
    QMessageBox box(QMessageBox::NoIcon, fromGbk(Vexa::StartupText::kDirectCaption),
                    fromGbk(gbkText), QMessageBox::Retry | QMessageBox::Cancel, owner);
    // Plain words: Qt's translation adds a mnemonic ("重试(&R)").
    box.button(QMessageBox::Retry)->setText(QStringLiteral("重试"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box.setDefaultButton(QMessageBox::Retry);
    box.setEscapeButton(QMessageBox::Cancel);
    applySkinLook(box);
    showInPhraseLines(box);
    return box.exec() == QMessageBox::Retry;
}
