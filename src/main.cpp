#include "core/notify.h"
#include "core/startup.h"
#include "net/listen_socket.h"
#include "request/filter_worker.h"
#include "ui/qt/app.h"

int main(int argc, char **argv) {
    startupBlockSignals();  // before any other thread exists, so every thread inherits it
    startupCatchFileSizeSignal();
    // The service manager's variables, taken while the environment is still
    // this thread's alone.
    listenSocketsTakeEnvironment();
    notifyTakeEnvironment();
    int code = runProgram(argc, argv);
    // Whatever ended the run (a close, a fatal error), no filter's command outlives it.
    filterWorkersEndAll();
    startupEndProcess(code);
}
