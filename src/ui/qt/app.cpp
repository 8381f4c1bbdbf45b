// Start-up on the window system, the message loop and the teardown.
// A minimal client window for now: posted messages arrive as Qt events; a close
// request or a fatal error ends the program in order.
#include "ui/qt/app.h"

#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QWidget>

#include <csignal>
#include <cstdlib>
#include <sys/signalfd.h>
#include <unistd.h>

#include "audit/audit.h"
#include "core/diag.h"
#include "core/post.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/threads.h"
#include "request/response.h"

namespace {

const QEvent::Type POSTED_MESSAGE = static_cast<QEvent::Type>(QEvent::User + 1);

struct PostedMessage : QEvent {
    PostedMessage(uint32_t m, uintptr_t a, uintptr_t b) : QEvent(POSTED_MESSAGE), message(m), p1(a), p2(b) {}
    uint32_t message;
    uintptr_t p1, p2;
};

class ClientWindow : public QWidget {
public:
    bool event(QEvent *e) override {
        if (e->type() != POSTED_MESSAGE) return QWidget::event(e);
        auto *m = static_cast<PostedMessage *>(e);
        if (m->message == WM_CLOSE || m->message == UM_FATAL) {
            serverState.quiescing = true;
            closeAudit();
            QApplication::quit();
        }
        return true;
    }
};

ClientWindow *clientWindow = nullptr;

void postToClient(uint32_t message, uintptr_t p1, uintptr_t p2) {
    QCoreApplication::postEvent(clientWindow, new PostedMessage(message, p1, p2));
}

}  // namespace

int runProgram(int argc, char **argv) {
    currentThreadNumber();
    responseInstallHaltHandler();
    startupReadOptions(argc, argv);
    if (getenv("DISPLAY") == nullptr && getenv("WAYLAND_DISPLAY") == nullptr &&
        getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    if (serverState.diagMode) QApplication::beep();

    clientWindow = new ClientWindow;
    setWindowPoster(postToClient);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    QSocketNotifier notifier(sfd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [sfd] {
        signalfd_siginfo info;
        while (read(sfd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) postToWindow(WM_CLOSE);
        }
    });

    startupStartThreads();
    app.exec();

    if (serverState.diagMode) QApplication::beep();
    setWindowPoster(nullptr);
    delete clientWindow;
    close(sfd);
    return 0;
}
