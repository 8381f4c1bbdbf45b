#include "request/filter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#define INCL_RXSYSEXIT
#define INCL_RXARI
#include <rexxsaa.h>

#include "core/diag.h"
#include "core/state.h"
#include "core/text.h"
#include "request/rexx_functions.h"

namespace {

constexpr const char *EXIT_NAME = "VELSIO";
constexpr const char *ENVIRONMENT_NAME = "VELLARO";
constexpr size_t PROCEDURE_SIZE = sizeof "./" + sizeof serverState.filterName;

// Set by the thread itself around its filter's RexxStart, read by the halt
// handler on the same thread: a halt signal outside that span does nothing.
thread_local volatile sig_atomic_t insideInterpreter = 0;
// The transaction whose filter runs on this thread, for the output exit's fence.
thread_local Transaction *filterTransaction = nullptr;
// Exit registrations are per thread in this interpreter.
thread_local bool exitRegistered = false;

unsigned char exitUserArea[8] = {};  // given at registration, never used

void filterHaltHandler(int) {
    if (!insideInterpreter) return;
    int saved = errno;
    RexxSetHalt(0, 0);  // halts the calling thread's program; ignores its arguments
    errno = saved;
}

// Registers the output exit on the calling thread at its first call. 0, or the
// failed registration's result (it is not tried again on this thread).
long filterRegisterExit() {
    if (exitRegistered) return 0;
    exitRegistered = true;
    APIRET rc = RexxRegisterExitExe(EXIT_NAME, filterOutputExit, exitUserArea);
    // Already registered is as good as registered. The interpreter answers a
    // second registration on one thread with RXEXIT_NOTREG (measured), others
    // may answer RXEXIT_DUP.
    if (rc == RXEXIT_OK || rc == RXEXIT_DUP || rc == RXEXIT_NOTREG) return 0;
    return static_cast<long>(rc);
}

}  // namespace

long filterOutputExit(long exitCode, long subfunction, unsigned char *parameterBlock) {
    if (exitCode != RXSIO) return RXEXIT_RAISE_ERROR;
    if (subfunction != RXSIOSAY && subfunction != RXSIOTRC) return RXEXIT_NOT_HANDLED;
    // RXSIOTRC_PARM has the same single RXSTRING.
    const RXSIOSAY_PARM *say = reinterpret_cast<const RXSIOSAY_PARM *>(parameterBlock);
    char line[1001];
    if (say->rxsio_string.strptr != nullptr)
        printableCopy(line, say->rxsio_string.strptr, say->rxsio_string.strlength);
    else
        line[0] = '\0';
    Transaction *t = filterTransaction;
    if (t == nullptr) return RXEXIT_HANDLED;  // not a transaction's filter: nowhere to go
    TransactionFence fence(*t);
    if (fence.live()) diagPrintf("%s\n", line);
    return RXEXIT_HANDLED;
}

int filterRun(Transaction &t, const char *argument, const char *selector, const char *search,
              char *result) {
    long registration = filterRegisterExit();
    if (registration != 0 && serverState.diagMode) {
        TransactionFence fence(t);
        if (fence.live()) diagPrintf("RREE failed, RC=%li\n", registration);
    }
    // The filters' external functions (VlFileInfo, ...), also per thread.
    long functions = rexxFunctionsRegister();
    if (functions != 0 && serverState.diagMode) {
        TransactionFence fence(t);
        if (fence.live()) diagPrintf("Filter functions not registered, RC=%li\n", functions);
    }

    // The interpreter finds a program in the current folder only by a path.
    char procedure[PROCEDURE_SIZE];
    snprintf(procedure, sizeof procedure, "./%s", serverState.filterName);
    RXSTRING args[3];
    MAKERXSTRING(args[0], const_cast<char *>(argument), strlen(argument));
    MAKERXSTRING(args[1], const_cast<char *>(selector), strlen(selector));
    MAKERXSTRING(args[2], const_cast<char *>(search), strlen(search));
    RXSYSEXIT exits[2] = {{const_cast<char *>(EXIT_NAME), RXSIO}, {nullptr, RXENDLST}};
    SHORT returnCode = 0;
    RXSTRING answer;
    MAKERXSTRING(answer, nullptr, 0);

    // The flag goes up before the watchdog can see inFilter, and down before
    // inFilter is cleared, so every halt signal of this run finds it up.
    // A halt that came before this point sent no signal (inFilter was off), so
    // the program must not start: nothing would ever stop it.
    filterTransaction = &t;
    insideInterpreter = 1;
    {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        if (t.halted) {
            insideInterpreter = 0;
            filterTransaction = nullptr;
            result[0] = '\0';
            return FILTER_HALTED;
        }
        t.inFilter = true;
    }
    long rc = RexxStart(3, args, procedure, nullptr, ENVIRONMENT_NAME, RXSUBROUTINE, exits,
                        &returnCode, &answer);
    insideInterpreter = 0;
    bool signalled;
    {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        t.inFilter = false;
        signalled = t.haltSignalled;
    }

    result[0] = '\0';
    if (answer.strptr != nullptr) {
        size_t n = std::min<size_t>(answer.strlength, FILTER_RESULT_SIZE - 1);
        memcpy(result, answer.strptr, n);
        result[n] = '\0';  // as text it also ends at its first NUL
        RexxFreeMemory(answer.strptr);
    }
    if (signalled) filterAbsorbHalt();  // the halt may have come after the program's last look
    filterTransaction = nullptr;
    return static_cast<int>(rc);
}

int filterAbsorbHalt() {
    filterRegisterExit();  // its trace line ("Program interrupted") must not reach stderr
    char source[] = "return";
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], source, strlen(source));
    MAKERXSTRING(instore[1], nullptr, 0);
    RXSYSEXIT exits[2] = {{const_cast<char *>(EXIT_NAME), RXSIO}, {nullptr, RXENDLST}};
    SHORT returnCode = 0;
    RXSTRING answer;
    MAKERXSTRING(answer, nullptr, 0);
    long rc = RexxStart(0, nullptr, "absorb-halt", instore, ENVIRONMENT_NAME, RXSUBROUTINE, exits,
                        &returnCode, &answer);
    if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
    if (answer.strptr != nullptr) RexxFreeMemory(answer.strptr);
    return static_cast<int>(rc);
}

void filterInstallHaltHandler() {
    struct sigaction action = {};
    action.sa_handler = filterHaltHandler;
    // Restarted calls: the interpreter's own reads and waits carry on, and the
    // halt is seen at its next clause.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(haltSignalNumber(), &action, nullptr);
}
