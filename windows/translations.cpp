#include "windows/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstring>

namespace {

// Qt's Chinese translation, with what this Qt's own file lacks: the type
// column of the folder browser ("Folder") has a context of its own since
// Qt 6 that the translation does not name yet.
class ChineseTranslator : public QTranslator {
public:
    bool loadQt() {
        return m_qt.load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }
    ~ChineseTranslator() override { QLocale::setDefault(m_previousLocale); }

    QString translate(const char* context, const char* source, const char* disambiguation,
                      int n) const override {
        QString text = m_qt.translate(context, source, disambiguation, n);
        if (!text.isEmpty() || !context || std::strcmp(context, "QAbstractFileIconProvider") != 0)
            return text;
        static const struct {
            const char* english;
            const char* chinese;
        } kMissing[] = {{"Folder", "文件夹"}, {"File", "文件"},         {"%1 File", "%1 文件"},
                        {"Drive", "驱动器"},  {"Shortcut", "快捷方式"}, {"Alias", "替身"},
                        {"Unknown", "未知"}};
        for (const auto& m : kMissing)
            if (std::strcmp(source, m.english) == 0) return QString::fromUtf8(m.chinese);
        return text;
    }
    bool isEmpty() const override { return false; }

private:
    QTranslator m_qt;
    QLocale m_previousLocale;
};

}  // namespace

std::unique_ptr<QTranslator> installQtChinese() {
    auto translator = std::make_unique<ChineseTranslator>();
    if (!translator->loadQt()) return nullptr;
    QCoreApplication::installTranslator(translator.get());
    // Dates and the files' kinds in the folder browser follow the same
    // language as the texts around them.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    return translator;
}
