#pragma once
// The program speaks Chinese: Qt's own texts (standard buttons such as
// 确定 and 取消, the folder browser) come from Qt's Chinese translations, as
// the system installs them (Debian: qt6-translations-l10n).

#include <QTranslator>
#include <memory>

// Qt's Chinese translations, loaded and installed into the application,
// with Chinese as the default locale (dates, the kinds of files); null when
// the system has none (Qt's English texts then stay). The translation and
// the previous default locale come back when the returned object is
// destroyed.
std::unique_ptr<QTranslator> installQtChinese();
