/*
 * Converts user text between GBK bytes and QString, falling back to the local 8-bit encoding when
 * Qt offers no GBK codec. It also picks a font family that can show Chinese. The result depends on
 * the families installed on the machine.
 */
#include "controls/text_support.h"

#include <QFontDatabase>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringList>

QString fromGbk(const char* gbk) {
    // A null pointer gives an empty string; otherwise the bytes are read up to the terminating
    // zero.
    if (gbk == nullptr) return QString();
    QStringDecoder decoder("GBK");
    if (!decoder.isValid()) return QString::fromLocal8Bit(gbk);
    return decoder.decode(QByteArrayView(gbk));
}

QString fromGbk(const std::string& gbk) {
    QStringDecoder decoder("GBK");
    // The explicit size keeps embedded zero bytes in this overload.
    if (!decoder.isValid())
        return QString::fromLocal8Bit(gbk.data(), static_cast<qsizetype>(gbk.size()));
    return decoder.decode(QByteArrayView(gbk.data(), static_cast<qsizetype>(gbk.size())));
}

std::string toGbk(const QString& text) {
    QStringEncoder encoder("GBK");
    // Without a GBK encoder the text goes out as UTF-8.
    if (!encoder.isValid()) return text.toStdString();
    QByteArray bytes = encoder.encode(text);
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString cjkFontFamily(const QString& requested) {
    const QStringList installed = QFontDatabase::families();
    auto has = [&](const QString& family) {
        return installed.contains(family, Qt::CaseInsensitive);
    };
    // Family names are matched case-insensitively.
    if (!requested.isEmpty() && has(requested)) return requested;
    static const char* const kCjkFamilies[] = {
        "Microsoft YaHei",    "WenQuanYi Micro Hei", "Noto Sans CJK SC",    "Noto Sans SC",
        "Source Han Sans SC", "WenQuanYi Zen Hei",   "Droid Sans Fallback", "AR PL UMing CN"};
    for (const char* family : kCjkFamilies) {
        if (has(QString::fromLatin1(family))) return QString::fromLatin1(family);
    }
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    if (!chinese.isEmpty()) return chinese.first();
    return requested;
}

QFont makePointFont(int tenthsOfPoint, const QString& family) {
    QFont font(cjkFontFamily(family));
    // Example: 90 tenths gives a 9.0-point font.
    font.setPointSizeF(tenthsOfPoint / 10.0);
    return font;
}
