// Normal mode: the checks before the application starts (a display, one instance per user),
// the stop signals, and the event loop.

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "app/App.h"
#include "app/Theme.h"
#include "base/Fail.h"
#include "base/Log.h"
#include "firstrun/FirstRun.h"
#include "platform/OneController.h"
#include "window/Icons.h"

namespace vantry {

namespace {

constexpr int kFailed = 1;
constexpr int kConnectMs = 2000;
constexpr const char* kShow = "show\n";

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// The running application's door for a second start, beside the one-per-user lock: in the
// user's runtime folder, so that two homes with their own XDG folders (tests) do not meet.
QString instanceSocket() {
    return QString::fromStdString(OneController::socketPath());
}

// Asks the running application to show its window; false when none answers.
bool showFirst() {
    QLocalSocket socket;
    socket.connectToServer(instanceSocket());
    if (!socket.waitForConnected(kConnectMs)) return false;
    socket.write(kShow);
    return socket.waitForBytesWritten(kConnectMs);
}

// The door a second start knocks on to show the status window. Without it (a path too long
// for a Unix socket, a failed listen) the application runs on and says why.
void openDoor(QLocalServer& door, App& app) {
    const std::string path = OneController::socketPath();
    if (auto tooLong = OneController::socketProblem(path)) {
        log("second start: " + *tooLong);
        std::cerr << "vantry: a second start cannot reach this one: " << *tooLong << "\n";
        return;
    }
    // We hold the lock, so a socket left by an earlier run is stale.
    QLocalServer::removeServer(instanceSocket());
    door.setSocketOptions(QLocalServer::UserAccessOption);
    if (!door.listen(instanceSocket())) {
        log("second start: cannot listen on " + path + " (" + door.errorString().toStdString() +
            ")");
        return;
    }
    QObject::connect(&door, &QLocalServer::newConnection, &app, [&door, &app] {
        while (QLocalSocket* peer = door.nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::readyRead, &app, [peer, &app] {
                if (peer->readAll().startsWith("show")) app.showStatus();
                peer->disconnectFromServer();
            });
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
}

}  // namespace

int runApp(int argc, char** argv) {
    if (!haveDisplay()) {
        std::cerr << "vantry: there is no display to show the tray icon and window on "
                     "(DISPLAY is not set).\n"
                     "On a machine without a desktop, run the disk from a terminal: "
                     "vantry-cli run\n";
        return kFailed;
    }

    // Every thread inherits the blocked stop signals; one thread takes them.
    const StopSignals stop;

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantry"));
    QApplication::setDesktopFileName(QStringLiteral("vantry"));
    QApplication::setQuitOnLastWindowClosed(false);
    applyScheme(desktopScheme());
    QApplication::setWindowIcon(symbolIcon(Symbol::app, {}));

    // A copy run from a download may move itself and start again from its new place; that
    // happens before the lock, which the new copy takes.
    if (FirstRun::offerMove()) return 0;

    // One controller per user: two would fight over the one mount folder. The lock is the
    // same one `vantry-cli run` takes.
    std::optional<OneController> one;
    try {
        one = OneController::take();
    } catch (const Fail& e) {
        std::cerr << "vantry: " << e.description() << "\n";
        return kFailed;
    }
    if (!one) {
        if (showFirst()) {
            std::cerr << "vantry: Vantry is already running; its status window is shown\n";
            return 0;
        }
        std::cerr << "vantry: Vantry is already running for this user ("
                  << OneController::lockPath() << " is held, perhaps by vantry-cli run)\n";
        return kFailed;
    }

    App app;
    QLocalServer door;
    openDoor(door, app);

    std::thread([&stop, &app] {
        stop.wait();
        QMetaObject::invokeMethod(
            &app, [&app] { app.quit(); }, Qt::QueuedConnection);
    }).detach();

    app.launch();
    QApplication::exec();
    door.close();
    // The controller may be stuck in a long exchange (pairing waits up to 600 s) and a copy
    // may be under way: the disk is closed already, so end here without waiting for them.
    std::cout.flush();
    std::_Exit(0);
}

}  // namespace vantry
