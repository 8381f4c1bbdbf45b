// Start-up on the window system, the message loop and the teardown.
//
// Order: the option words (portText, appName); the application (registration
// with the window system); the note alarm in diagnostic mode; auditLock exists
// statically; the frame and its client, whose creation reads the profile and
// posts UM_FINISH_CREATE; the Run and Watchdog threads; the loop. After it: the
// alarm again, the client then the frame destroyed, the status bitmap released,
// the application object gone, the exit status the window decides (0, or 1
// after a fatal error without a display). The remaining threads end with the
// process, which main ends at once (startupEndProcess): nothing static is
// destroyed under them.
//
// SIGINT, SIGTERM and SIGHUP (blocked in every thread since main began) are read
// here through a signalfd. SIGINT and SIGTERM become close requests; a second one
// while the first is held by the delayed-close notice closes at once (see
// ui/window.cpp). SIGHUP opens the audit file again by name, after a rotation.
#include "ui/qt/app.h"

#include <QApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <sys/signalfd.h>
#include <unistd.h>

#include "audit/access_log.h"
#include "audit/audit.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/post.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/threads.h"
#include "net/listen_socket.h"
#include "net/listener.h"
#include "net/proxy_header.h"
#include "net/tls.h"
#include "request/reception.h"
#include "request/response.h"
#include "ui/qt/window_qt.h"
#include "ui/status.h"
#include "ui/window.h"
#include "watchdog/watchdog.h"

namespace {

OperatorWindow operatorWindow;

// Headless, Qt's own warnings (no runtime folder, size hints the platform lacks)
// tell an operator nothing: they are dropped, or go to the diagnostic channel in
// diagnostic mode. Critical and fatal messages still reach stderr.
std::atomic<bool> qtQuiet{false};
QtMessageHandler qtDefaultHandler = nullptr;

void appQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (qtQuiet && type != QtCriticalMsg && type != QtFatalMsg) {
        if (serverState.diagMode) diagPrintf("Qt: %s\n", text.toLocal8Bit().constData());
        return;
    }
    if (qtDefaultHandler != nullptr) {
        qtDefaultHandler(type, context, text);
    } else {
        fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    }
}

// Whether Qt will start on a platform without a screen, judged before it starts
// (it is told its platform only through QT_QPA_PLATFORM).
bool appPlatformHeadless() {
    const char *platform = getenv("QT_QPA_PLATFORM");
    return platform != nullptr && (strncmp(platform, "offscreen", 9) == 0 || strncmp(platform, "minimal", 7) == 0);
}

// New connections get the certificates as the files are now; a failure keeps the
// old ones. Off the window's thread: it reads files.
void appReloadCertificates() {
    if (!tlsEnabled()) return;
    char error[TLS_ERROR_SIZE];
    if (tlsReload(error, sizeof error) == 0) return;
    startupStderrLine("the TLS certificates cannot be read again: %s; the old ones stay", error);
    diagPrintf("TLS certificates not reloaded: %s\n", error);
}

// SIGHUP: the logs are opened again by name (after a rotation), and the
// certificates read again. The reopen waits for the audit batch in flight, so it
// runs on a thread of its own, not here.
void appReopenLogs() {
    if (int error = accessLogReopen(); error != 0)
        startupStderrLine("the access log cannot be reopened (%s): it goes on in the old file", strerror(error));
    try {
        std::thread([] {
            auditReopen();
            appReloadCertificates();
        }).detach();
    } catch (...) {
        if (serverState.diagMode) diagPrintf("Unable to start a thread to reopen the logs\n");
    }
}

// Reads the pending signals; each SIGINT or SIGTERM posts a close request, each
// SIGHUP reopens the logs.
void appReadSignals(int fd) {
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) postToWindow(WM_CLOSE);
        if (info.ssi_signo == SIGHUP) appReopenLogs();
    }
}

// The certificates the TLS words named, loaded once all the words are read.
TlsSettings optionCertificates;

int appAddCertificate(const char *operands, char *error, size_t errorSize) {
    return tlsOptionAdd(optionCertificates, operands, error, errorSize);
}

int appStartTls(char *error, size_t errorSize) { return tlsStart(optionCertificates, error, errorSize); }

int appTrustProxy(const char *text, char *error, size_t errorSize) {
    ProxyTrust entry;
    if (proxyTrustParse(text, &entry, error, errorSize) != 0) return -1;
    proxyTrusted().push_back(entry);
    return 0;
}

// The serving threads and the reception stage, as the Run thread tends them.
const ServingPool servingPool = {responseStartPool, responseSetLimit, responseTend, receptionSetBound,
                                 receptionStop};

// The Run thread and the Watchdog thread; a thread that cannot be started is
// reported through reportFatal and start-up goes on.
void appStartServerThreads() {
    if (startThread(runListener, const_cast<ServingPool *>(&servingPool), SERVICE_STACK_SIZE) != 0)
        reportFatal("Unable to start Run thread");
    if (startThread(runWatchdog, nullptr, SERVICE_STACK_SIZE) != 0)
        reportFatal("Unable to start Watchdog thread");
}

}  // namespace

int runProgram(int argc, char **argv) {
    currentThreadNumber();
    int options =
        startupReadOptions(argc, argv, {listenAddressParse, accessLogOpen, appAddCertificate, appStartTls, appTrustProxy});
    if (options != OPTIONS_SERVE) return options == OPTIONS_ANSWERED ? 0 : EXIT_BAD_OPTION;
    if (getenv("DISPLAY") == nullptr && getenv("WAYLAND_DISPLAY") == nullptr &&
        getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qtQuiet = appPlatformHeadless();
    qtDefaultHandler = qInstallMessageHandler(appQtMessage);
    // Qt gets the program name only: the option words are the server's, and Qt
    // would act on some of them (-platform, -display) or end the program.
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);  // only the window procedure ends the loop
    if (serverState.diagMode) QApplication::beep();

    QtWindowHost host(operatorWindow);
    qtQuiet = host.headless();
    operatorWindow.host = &host;
    host.create();
    startupReportNotices();  // the option words' and the settings' notices, now that headless is known

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    auto notifier = std::make_unique<QSocketNotifier>(sfd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [sfd] { appReadSignals(sfd); });

    appStartServerThreads();
    QApplication::exec();
    auditDrain();  // the close's records, queued by the window, reach the disk before the end

    if (serverState.diagMode) QApplication::beep();
    host.destroyWindows();
    destroyStatusBitmap(operatorWindow);
    operatorWindow.host = nullptr;
    notifier.reset();  // before its descriptor is closed
    close(sfd);
    return windowEndStatus(operatorWindow);
}
