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

QImage loadSkinImage(int id, qreal devicePixelRatio) {
    if (devicePixelRatio > 1.0) {
        ensureSkinResources();
        // Qt's own "@2x" rule: any ratio above 1 takes the larger drawing, as
        // scaling it down stays sharper than scaling the 1x one up.
        const QString path = QStringLiteral(":/skin/%1@2x.png").arg(id);
        if (QFile::exists(path)) {
            QImage image(path);
            if (!image.isNull()) {
                image = image.convertToFormat(QImage::Format_RGB32);
                image.setDevicePixelRatio(2.0);
                return image;
            }
        }
    }
    return loadSkinImage(id);
}

QPixmap loadSkinBitmap(int id) {
    return QPixmap::fromImage(loadSkinImage(id));
}

QIcon loadSkinIcon() {
    return QIcon(QPixmap::fromImage(loadSkinImage(Skin::kIconApp)));
}
