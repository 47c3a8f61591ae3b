#include "flags.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

using namespace Qt::StringLiterals;

QIcon flagIcon(std::string_view code, qreal devicePixelRatio)
{
    const QString name = QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
    QSvgRenderer renderer(u":/flags/%1.svg"_s.arg(name.toLower()));
    if (!renderer.isValid())
        return {};
    QIcon icon;
    // A pixmap for ordinary screens and one for this screen, so the flag stays sharp when scaled.
    for (const qreal ratio : { 1.0, devicePixelRatio }) {
        QPixmap pixmap(flagSize * ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter, QRectF(QPointF(), QSizeF(pixmap.size())));
        painter.end();
        pixmap.setDevicePixelRatio(ratio);
        icon.addPixmap(pixmap);
        if (ratio == devicePixelRatio)
            break;
    }
    return icon;
}
