#include "core/notify.h"
#include "core/startup.h"
#include "net/listen_socket.h"
#include "ui/qt/app.h"

int main(int argc, char **argv) {
    startupBlockSignals();  // before any other thread exists, so every thread inherits it
    startupCatchFileSizeSignal();
    // The service manager's variables, taken while the environment is still
    // this thread's alone.
    listenSocketsTakeEnvironment();
    notifyTakeEnvironment();
    startupEndProcess(runProgram(argc, argv));
}
