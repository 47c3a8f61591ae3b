/*
 * Builds the QApplication while a handler of its own takes Qt's messages. Those logged during
 * construction collect in a list shared across the file. A fatal one ends the process on the spot;
 * otherwise the earlier handler comes back and gets the list in order.
 */
#include "application.h"

#include "terminal_text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What the platform plugin says while it starts, kept back: when it cannot start, one line of
// our own says why instead.
struct HeldMessage
{
    QtMsgType type;
    // Copied, since the context only lends its category pointer to the handler.
    std::string category;
    QString text;
};

QtMessageHandler previousHandler = nullptr;
std::vector<HeldMessage> held;

void holdWhileStarting(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        const std::string line
            = noDisplayText(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        // Qt is half made: its own clean-up must not run.
        std::_Exit(EXIT_FAILURE);
    }
    held.push_back({ type, context.category ? context.category : "", text });
}

} // namespace

std::string noDisplayText(const char *display, const char *waylandDisplay)
{
    const std::string x = display ? display : "";
    const std::string wayland = waylandDisplay ? waylandDisplay : "";
    std::string line = "plexora: cannot open a display: ";
    // Null and empty both count as unset. With both variables set only DISPLAY is named, so ":5"
    // beside "wayland-0" reports DISPLAY.
    if (x.empty() && wayland.empty())
        return line + "DISPLAY is not set; run plexora in a desktop session";
    if (!x.empty())
        line += "no window system answers at DISPLAY=" + terminalText(x);
    else
        line += "no window system answers at WAYLAND_DISPLAY=" + terminalText(wayland);
    return line;
}

std::unique_ptr<QApplication> openApplication(int &argc, char **argv)
{
    previousHandler = qInstallMessageHandler(holdWhileStarting);
    auto application = std::make_unique<QApplication>(argc, argv);
    // Must come before the replay: qt_message_output calls the installed handler, so
    // holdWhileStarting would put each message back into held.
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage &message : std::exchange(held, {})) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
        qt_message_output(message.type, context, message.text);
    }
    return application;
}
