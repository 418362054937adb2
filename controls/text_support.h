#pragma once
// The Qt boundary for user texts: the program keeps them as GBK bytes in
// narrow strings and converts only when handing them to a widget.

#include <QFont>
#include <QString>
#include <string>

// GBK bytes to Unicode. Bytes that are not valid GBK become U+FFFD.
QString fromGbk(const char* gbk);
QString fromGbk(const std::string& gbk);

// Unicode to GBK bytes; characters GBK lacks become '?'.
std::string toGbk(const QString& text);

// The family to use for Chinese text when `requested` (for example
// "微软雅黑") may be missing: `requested` itself when installed, else the first
// installed face of a list of common CJK families, else any installed family
// that supports Simplified Chinese, else `requested` unchanged.
QString cjkFontFamily(const QString& requested);

// A font of `tenthsOfPoint` / 10 points with the family chosen by cjkFontFamily.
QFont makePointFont(int tenthsOfPoint, const QString& family);
