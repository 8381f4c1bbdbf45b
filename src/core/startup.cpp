#include "core/startup.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/listener.h"
#include "watchdog/watchdog.h"

void startupBlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// The number that follows the option word argv[i], echoed on the diagnostic
// channel. The next word is taken (i moves on) whether or not it is a number in
// minimum..maximum; true with value when it is.
bool startupNumberAfter(int argc, char **argv, int &i, int32_t minimum, int32_t maximum, int32_t &value) {
    if (i + 1 >= argc) {
        diagPrintf(" -- without number\n");
        return false;
    }
    const char *number = argv[++i];
    value = parseNumber(number);
    if (value == INVALID_NUMBER || value < minimum || value > maximum) {
        diagPrintf(" -- bad number '%s'\n", number);
        return false;
    }
    diagPrintf("-- %li\n", static_cast<long>(value));
    return true;
}

}  // namespace

void startupReadOptions(int argc, char **argv) {
    ServerState &s = serverState;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        diagPrintf("%s: '%s' requested", "Vellaro", word);
        int32_t value;
        if (sameText(word, "PORT")) {
            if (startupNumberAfter(argc, argv, i, 1, 65535, value)) s.port = static_cast<uint32_t>(value);
        } else if (sameText(word, "DIAG")) {
            s.diagMode = true;
        } else if (sameText(word, "TRACE")) {
            s.traceMode = true;
        } else if (sameText(word, "DIAGMSG")) {
            s.diagMessages = true;
        } else if (sameText(word, "TEST")) {
            s.testMode = true;
        } else if (sameText(word, "REQUESTLIMIT")) {
            // Seconds a client has to send its request line; 0 is no limit.
            if (startupNumberAfter(argc, argv, i, 0, INT32_MAX, value)) s.requestLimit = static_cast<uint32_t>(value);
        } else {
            diagPrintf(" -- ignored");
        }
        diagPrintf("\n");
    }
    snprintf(s.portText, sizeof s.portText, "%d", static_cast<int>(s.port));
    snprintf(s.appName, sizeof s.appName, "%s.%.6s", "Vellaro", s.portText);
}

void startupStartThreads() {
    if (startThread(runListener, nullptr, SERVICE_STACK_SIZE) != 0)
        reportFatal("Unable to start Run thread");
    if (startThread(runWatchdog, nullptr, SERVICE_STACK_SIZE) != 0)
        reportFatal("Unable to start Watchdog thread");
}

void startupEndProcess(int code) {
    for (FILE *stream : {stdout, stderr}) {
        if (ftrylockfile(stream) != 0) continue;  // mid-write on a blocked pipe: waiting could hang the exit
        fflush_unlocked(stream);
        funlockfile(stream);
    }
    _exit(code);
}
