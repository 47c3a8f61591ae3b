#pragma once

#include <QIcon>
#include <QString>

// The application id: the name of the desktop entry and of the icon.
inline constexpr QStringView applicationId = u"org.venrik.Plexora";

// The program's icon, drawn from the SVG built into the program at the sizes window systems ask
// for, so that it needs no image plugin.
QIcon applicationIcon();
