#include "controls/skin_resources.h"

#include <QFile>
#include <QString>

// The resource object sits in a static library; referencing its initialiser
// keeps the linker from dropping it. Outside any namespace, as the macro needs.
static bool registerSkinResources() {
    Q_INIT_RESOURCE(vexa);
    return true;
}

static void ensureSkinResources() {
    static const bool registered = registerSkinResources();
    (void)registered;
}

namespace {
QString skinPath(int id, const char* extension) {
    return QStringLiteral(":/skin/%1.%2").arg(id).arg(QLatin1String(extension));
}
}  // namespace

QImage loadSkinImage(int id) {
    ensureSkinResources();
    for (const char* extension : {"bmp", "png"}) {
        const QString path = skinPath(id, extension);
        if (QFile::exists(path)) return QImage(path);
    }
    return QImage();
}

QPixmap loadSkinBitmap(int id) {
    return QPixmap::fromImage(loadSkinImage(id));
}

QIcon loadSkinIcon() {
    return QIcon(QPixmap::fromImage(loadSkinImage(Skin::kIconApp)));
}
