/*
 * Renders the built-in SVG into one transparent pixmap per size and collects them in an icon,
 * which stays null if the SVG cannot be loaded.
 */
#include "app_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

using namespace Qt::StringLiterals;

QIcon applicationIcon()
{
    QSvgRenderer renderer(u":/icons/%1.svg"_s.arg(applicationId));
    if (!renderer.isValid())
        return {};
    QIcon icon;
    for (const int side : { 16, 24, 32, 48, 64, 128, 256 }) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
