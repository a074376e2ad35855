// Normal mode: the checks before the application starts (a display, one instance per user),
// the stop signals, and the event loop.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "app/App.h"
#include "app/Theme.h"
#include "base/Log.h"
#include "firstrun/FirstRun.h"
#include "platform/Fd.h"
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

// The running application's door for a second start: in the user's runtime folder, named
// after the support folder so that two homes of one user (tests) do not meet.
QString instanceSocket() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath();
    const size_t key = std::hash<std::string>{}(supportDir());
    return QStringLiteral("%1/vantry-%2-%3.socket")
        .arg(dir)
        .arg(::getuid())
        .arg(static_cast<qulonglong>(key & 0xffffffffu), 8, 16, QLatin1Char('0'));
}

// Asks the running application to show its window; false when none answers.
bool showFirst() {
    QLocalSocket socket;
    socket.connectToServer(instanceSocket());
    if (!socket.waitForConnected(kConnectMs)) return false;
    socket.write(kShow);
    return socket.waitForBytesWritten(kConnectMs);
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

    // Every thread inherits the blocked stop signals; one thread takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantry for Mac"));
    QApplication::setDesktopFileName(QStringLiteral("vantry"));
    QApplication::setQuitOnLastWindowClosed(false);
    applyScheme(desktopScheme());
    QApplication::setWindowIcon(symbolIcon(Symbol::app, {}));

    // A copy run from a download may move itself and start again from its new place; that
    // happens before the lock, which the new copy takes.
    if (FirstRun::offerMove()) return 0;

    // One controller per user: two would fight over the one mount folder. The lock is the
    // same one `vantry-cli run` takes.
    const std::string lockPath = supportDir() + "/controller.lock";
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const bool first = lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;

    if (!first) {
        if (showFirst()) {
            std::cerr << "vantry: Vantry is already running; its status window is shown\n";
            return 0;
        }
        std::cerr << "vantry: Vantry is already running for this user (" << lockPath
                  << " is held, perhaps by vantry-cli run)\n";
        return kFailed;
    }

    App app;
    // We hold the lock, so a socket left by an earlier run is stale.
    QLocalServer door;
    QLocalServer::removeServer(instanceSocket());
    door.setSocketOptions(QLocalServer::UserAccessOption);
    if (door.listen(instanceSocket())) {
        QObject::connect(&door, &QLocalServer::newConnection, &app, [&] {
            while (QLocalSocket* peer = door.nextPendingConnection()) {
                QObject::connect(peer, &QLocalSocket::readyRead, &app, [peer, &app] {
                    if (peer->readAll().startsWith("show")) app.showStatus();
                    peer->disconnectFromServer();
                });
                QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            }
        });
    } else {
        log("second start: cannot listen on " + instanceSocket().toStdString() + " (" +
            door.errorString().toStdString() + ")");
    }

    std::thread([stopSignals, &app] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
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
