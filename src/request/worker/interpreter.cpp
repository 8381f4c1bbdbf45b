#include "request/worker/interpreter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#define INCL_RXSYSEXIT
#define INCL_RXSHV
#define INCL_RXARI
#include <rexxsaa.h>

#include "core/text.h"
#include "request/worker/rexx_functions.h"
#include "request/worker_protocol.h"

namespace {

constexpr const char *OUTPUT_EXIT_NAME = "VELSIO";
constexpr const char *GUARD_EXIT_NAME = "VELGUARD";
constexpr const char *ENVIRONMENT_NAME = "VELLARO";

// Asks the interpreter to swap out every open stream (see the header): the stem
// has no value, so the command fails before anything is run, and the failure is
// trapped.
constexpr const char *GUARD_SOURCE =
    "signal on syntax name swapped\n"
    "address SYSTEM with input stem VELLARO_NO_SUCH_STEM.\n"
    "''\n"
    "swapped:\n"
    "address SYSTEM with input normal\n"
    "return\n";
// Takes up a halt request left pending: the first clause is where it is seen.
constexpr const char *ABSORB_SOURCE = "return\n";

InterpreterLineSink lineSink = nullptr;
bool discardLines = false;  // while a program of our own runs

// The last trace lines of the running call: when it fails, they are the
// interpreter's own report (the clause, then "Error n running ..., line n: ...").
constexpr size_t ERROR_LINES_KEPT = 6;
std::string traceTail[ERROR_LINES_KEPT];
size_t traceLines = 0;  // trace lines seen in this call

// Halting. The handler reads these; the main line writes them. Call numbers only
// grow, so a halt for a call after the last finished one is remembered even when
// it comes before the call itself has been read.
volatile sig_atomic_t currentCall = 0;       // number of the call being run; 0 between calls
volatile sig_atomic_t lastFinishedCall = 0;  // halts for it or earlier ones come too late
volatile sig_atomic_t haltedCall = 0;        // the call a halt signal was last meant for
volatile sig_atomic_t programRunning = 0;    // the filter's own clauses may be running

// The filter's source and tokenized image, for one version of its file. A
// version that does not parse has no image: it is run by name, every time, so
// that the interpreter reports its syntax error through the output exit as it
// does for any program read from a file.
struct ProgramCache {
    bool valid = false;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    struct timespec changed = {};
    bool settled = false;  // read a while after its last change: its times tell every edit
    std::string source;
    RXSTRING image = {0, nullptr};
};
ProgramCache program;

// A program of our own, kept with its image.
struct OwnProgram {
    const char *source;
    RXSTRING image = {0, nullptr};
};
OwnProgram guardProgram{GUARD_SOURCE};
OwnProgram absorbProgram{ABSORB_SOURCE};

// The call being run, for the termination exit.
const char *guardProcedure = nullptr;
bool guardDone = false;
long opensAtCallStart = 0;

// Streams the interpreter has opened in this process (see fopen below).
long streamOpens = 0;

InterpreterCounts counts;

// The folder the worker started in: relative procedure names are taken from it,
// whatever folder a filter moves to, and the interpreter is given the full name
// (what the program's source string shows).
std::string startFolder;

std::string fullProcedureName(const char *procedure) {
    if (procedure[0] == '/' || startFolder.empty()) return procedure;
    const char *rest = strncmp(procedure, "./", 2) == 0 ? procedure + 2 : procedure;
    return startFolder + "/" + rest;
}

void haltHandler(int, siginfo_t *info, void *) {
    if (info->si_value.sival_int <= lastFinishedCall) return;
    haltedCall = info->si_value.sival_int;
    if (haltedCall != currentCall || !programRunning) return;
    int saved = errno;
    RexxSetHalt(0, 0);  // halts this thread's program; ignores its arguments
    errno = saved;
}

void releaseImage(RXSTRING &image) {
    if (image.strptr != nullptr) RexxFreeMemory(image.strptr);
    image = {0, nullptr};
}

// Runs one of our own programs in storage, parsing it at its first run.
long runOwnProgram(OwnProgram &p, const char *name, RXSYSEXIT *exits) {
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], const_cast<char *>(p.source), strlen(p.source));
    instore[1] = p.image;
    SHORT returnCode = 0;
    RXSTRING answer;
    MAKERXSTRING(answer, nullptr, 0);
    long rc = RexxStart(0, nullptr, name, instore, ENVIRONMENT_NAME, RXSUBROUTINE, exits, &returnCode, &answer);
    p.image = instore[1];
    if (answer.strptr != nullptr) RexxFreeMemory(answer.strptr);
    return rc;
}

// True when the program now terminating is the filter itself (not an external
// routine it called): its source string names the procedure.
bool guardIsFilter() {
    char value[WORKER_CALL_TEXT_LIMIT + 64];
    SHVBLOCK block = {};
    block.shvcode = RXSHV_PRIV;
    MAKERXSTRING(block.shvname, const_cast<char *>("SOURCE"), 6);
    block.shvnamelen = 6;
    block.shvvalue.strptr = value;
    block.shvvalue.strlength = sizeof value - 1;
    block.shvvaluelen = sizeof value - 1;
    if ((RexxVariablePool(&block) & ~RXSHV_NEWV) != RXSHV_OK) return false;
    size_t length = std::min<size_t>(block.shvvalue.strlength, sizeof value - 1);
    value[length] = '\0';
    // "UNIX SUBROUTINE <name>": the name follows the second blank.
    const char *name = strchr(value, ' ');
    if (name != nullptr) name = strchr(name + 1, ' ');
    return name != nullptr && strcmp(name + 1, guardProcedure) == 0;
}

LONG APIENTRY guardExit(LONG exitCode, LONG, PEXIT) {
    if (exitCode != RXTER || guardDone || guardProcedure == nullptr) return RXEXIT_NOT_HANDLED;
    // No stream opened in this call: none can be open (the table is emptied at
    // the end of every run), so there is nothing to guard.
    if (streamOpens == opensAtCallStart) return RXEXIT_NOT_HANDLED;
    // The exit comes more than once per run (per program level, and for every
    // external routine): act once, at the filter's own termination, and ask
    // nothing more of the interpreter about this program afterwards.
    if (!guardIsFilter()) return RXEXIT_NOT_HANDLED;
    guardDone = true;
    programRunning = 0;  // a halt now would stop the guard, not the filter
    ++counts.guardRuns;
    bool discarding = discardLines;
    discardLines = true;
    runOwnProgram(guardProgram, "stream-guard", nullptr);
    discardLines = discarding;
    return RXEXIT_NOT_HANDLED;
}

bool sameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the file's last change is old enough that a later edit must show in
// its times, however coarse the file system's clock.
bool programSettled(const struct stat &info) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec) >= 2;
}

// Parses the source into its image without running it (the interpreter's
// request for tokenizing only: a command call whose one argument is "//T").
// The interpreter writes a syntax error found here to standard error rather than
// to the output exit, so standard error is out of sight meanwhile; no clause of
// the program runs, so nothing else could be written. False when it does not
// parse.
bool programParse(const char *path) {
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], program.source.data(), program.source.size());
    MAKERXSTRING(instore[1], nullptr, 0);
    RXSTRING request;
    MAKERXSTRING(request, const_cast<char *>("//T"), 3);
    SHORT returnCode = 0;
    RXSTRING answer;
    MAKERXSTRING(answer, nullptr, 0);
    int saved = dup(STDERR_FILENO);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) {
        dup2(quiet, STDERR_FILENO);
        close(quiet);
    }
    RexxStart(1, &request, path, instore, ENVIRONMENT_NAME, RXCOMMAND, nullptr, &returnCode, &answer);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (answer.strptr != nullptr) RexxFreeMemory(answer.strptr);
    program.image = instore[1];
    return program.image.strptr != nullptr;
}

// The watch on the filter's file, which spares a stat of it on every call. The
// kernel queues an inotify event, and sends this thread SIGIO for it, within the
// very system call that changes the file or its folder entry: by the time an
// editor's write or rename has returned, the signal is pending here, so the
// handler has run before the call that follows it is even read. A call then
// looks at a flag only, and the file is read again after anything that may have
// changed it: a write, a change of its attributes or links (a file renamed over
// it takes its last link), its own move or removal, or its folder's. Only those
// are watched, not the folder's other entries: the signal cuts short what the
// interpreter is waiting for at that moment (a SLEEP), so it must come only when
// the filter itself changes. Used only where every change is seen by this
// kernel: a regular file (not a symbolic link, whose target could change unseen)
// on a local file system. Elsewhere, and when the watch cannot be set up, the
// file's identity is checked with a stat on every call instead.
struct ProgramWatch {
    int fd = -1;           // the inotify instance; -1: none (yet)
    bool failed = false;   // no inotify here: stat on every call
    std::string path;      // the file watched
    int folderWatch = -1;
    int fileWatch = -1;
};
ProgramWatch watch;
volatile sig_atomic_t watchSignalled = 0;

void watchSignal(int) { watchSignalled = 1; }

bool localFileSystem(const char *path) {
    struct statfs fs;
    if (statfs(path, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
    }
}

bool watchOpen() {
    if (watch.fd >= 0) return true;
    if (watch.failed) return false;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    struct sigaction action = {};
    action.sa_handler = watchSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct f_owner_ex owner = {F_OWNER_TID, static_cast<pid_t>(syscall(SYS_gettid))};
    if (fd < 0 || sigaction(SIGIO, &action, nullptr) != 0 || fcntl(fd, F_SETOWN_EX, &owner) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) != 0) {
        if (fd >= 0) close(fd);
        watch.failed = true;
        return false;
    }
    watch.fd = fd;
    return true;
}

void watchForget() {
    if (watch.fd >= 0) {
        if (watch.fileWatch >= 0) inotify_rm_watch(watch.fd, watch.fileWatch);
        if (watch.folderWatch >= 0) inotify_rm_watch(watch.fd, watch.folderWatch);
    }
    watch.fileWatch = watch.folderWatch = -1;
    watch.path.clear();
}

// Sets the watch on path before the file is read, so that no change after the
// read can go unseen. False when path is not to be watched.
bool watchArm(const char *path) {
    struct stat link;
    if (lstat(path, &link) != 0 || !S_ISREG(link.st_mode) || !localFileSystem(path) || !watchOpen()) {
        watchForget();
        return false;
    }
    if (watch.path != path) {
        watchForget();
        std::string folder(path);
        size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
        watch.folderWatch = inotify_add_watch(watch.fd, folder.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (watch.folderWatch < 0) return false;
        watch.path = path;
    }
    int fileWatch = inotify_add_watch(watch.fd, path,
                                      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                          IN_DONT_FOLLOW);
    if (fileWatch < 0) {
        watchForget();
        return false;
    }
    if (watch.fileWatch >= 0 && watch.fileWatch != fileWatch) inotify_rm_watch(watch.fd, watch.fileWatch);
    watch.fileWatch = fileWatch;
    return true;
}

bool watchActive(const char *path) { return watch.fd >= 0 && watch.fileWatch >= 0 && watch.path == path; }

// True when nothing has happened to the watched file since it was armed.
bool watchUnchanged() {
    if (!watchSignalled) return true;
    watchSignalled = 0;
    bool changed = false;
    alignas(struct inotify_event) char events[4096];
    for (;;) {
        ssize_t n = read(watch.fd, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char *at = events; at < events + n;) {
            const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(at);
            if (e->wd == watch.fileWatch || e->wd == watch.folderWatch || (e->mask & IN_Q_OVERFLOW) != 0)
                changed = true;
            at += sizeof *e + e->len;
        }
    }
    return !changed;
}

// True when the cached version is still the file's, by its identity.
bool programSameIdentity(const char *path) {
    struct stat info;
    // A file's times may be no finer than the clock's tick: an edit within the
    // tick of the read could keep them. So a version read soon after its last
    // change is read once more when that change is old enough to be told apart.
    return stat(path, &info) == 0 && program.path == path && info.st_dev == program.device &&
           info.st_ino == program.inode && info.st_size == program.size && sameTime(info.st_mtim, program.modified) &&
           sameTime(info.st_ctim, program.changed) && (program.settled || !programSettled(info));
}

// Reads the filter's file again when it may have changed since it was cached,
// and parses it. False when it cannot be read or does not parse: the
// interpreter is then left to read it by name.
bool programLoad(const char *path) {
    if (program.valid && program.path == path && (watchActive(path) ? watchUnchanged() : programSameIdentity(path)))
        return program.image.strptr != nullptr;
    struct stat info;
    program.valid = false;
    watchArm(path);
    releaseImage(program.image);
    program.source.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    std::string source;
    char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        source.append(block, static_cast<size_t>(n));
    }
    close(fd);
    ++counts.programReads;
    program.source.swap(source);
    program.path = path;
    program.device = info.st_dev;
    program.inode = info.st_ino;
    program.size = info.st_size;
    program.modified = info.st_mtim;
    program.changed = info.st_ctim;
    program.settled = programSettled(info);
    program.valid = true;
    return programParse(path);
}

}  // namespace

// The interpreter opens every stream with fopen, and nothing else (its library
// imports no other way to open a file). Defined here, in the program, this fopen
// comes before the C library's for the interpreter too: it counts the opens, so
// that the stream guard runs only after a call that opened a stream, and passes
// every call on to the C library's own.
extern "C" FILE *fopen(const char *path, const char *mode) {
    using Open = FILE *(*)(const char *, const char *);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fopen"));
    ++streamOpens;
    return next(path, mode);
}

// The RXSIO exit: SAY and trace lines go to the sink; everything else is the
// interpreter's own business.
LONG APIENTRY filterOutputExit(LONG exitCode, LONG subfunction, PEXIT parameterBlock) {
    if (exitCode != RXSIO) return RXEXIT_RAISE_ERROR;
    if (subfunction != RXSIOSAY && subfunction != RXSIOTRC) return RXEXIT_NOT_HANDLED;
    if (discardLines || lineSink == nullptr) return RXEXIT_HANDLED;
    // RXSIOTRC_PARM has the same single RXSTRING.
    const RXSIOSAY_PARM *say = reinterpret_cast<const RXSIOSAY_PARM *>(parameterBlock);
    char line[WORKER_TEXT_LIMIT + 1];
    size_t length = 0;
    if (say->rxsio_string.strptr != nullptr) {
        printableCopy(line, say->rxsio_string.strptr, say->rxsio_string.strlength);
        length = strlen(line);
    }
    if (subfunction == RXSIOTRC) traceTail[traceLines++ % ERROR_LINES_KEPT].assign(line, length);
    lineSink(line, length);
    return RXEXIT_HANDLED;
}

InterpreterRegistrations interpreterStart(InterpreterLineSink sink) {
    lineSink = sink;
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) startFolder = here;
    struct sigaction action = {};
    action.sa_sigaction = haltHandler;
    // Restarted calls: the interpreter's own reads and waits carry on, and the
    // halt is seen at its next clause.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(WORKER_HALT_SIGNAL, &action, nullptr);
    // A write past the file size limit fails (EFBIG) instead of ending the worker,
    // as in the server; caught, not ignored, so that commands get the default.
    struct sigaction quiet = {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGXFSZ, &quiet, nullptr);

    InterpreterRegistrations done;
    APIRET rc = RexxRegisterExitExe(OUTPUT_EXIT_NAME, filterOutputExit, nullptr);
    if (rc != RXEXIT_OK && rc != RXEXIT_DUP) done.outputExit = static_cast<long>(rc);
    RexxRegisterExitExe(GUARD_EXIT_NAME, guardExit, nullptr);
    done.functions = rexxFunctionsRegister();
    // The interpreter has now set its own handlers for SIGHUP, SIGINT and SIGTERM,
    // which halt the running program. Those signals are the server's business (a
    // supervisor that stops the service sends SIGTERM to every process of it):
    // here they do nothing, and a halt comes only from the server. Caught rather
    // than ignored, so that commands start with the default action.
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) sigaction(signal, &quiet, nullptr);
    return done;
}

void interpreterRun(uint32_t callNumber, const char *name, const char *const args[3], const size_t lengths[3],
                    InterpreterResult &out) {
    out = InterpreterResult{};
    const std::string full = fullProcedureName(name);
    const char *procedure = full.c_str();
    RXSTRING arguments[3];
    for (int i = 0; i < 3; ++i) MAKERXSTRING(arguments[i], const_cast<char *>(args[i]), lengths[i]);
    RXSYSEXIT exits[3] = {{const_cast<char *>(OUTPUT_EXIT_NAME), RXSIO},
                          {const_cast<char *>(GUARD_EXIT_NAME), RXTER},
                          {nullptr, RXENDLST}};
    SHORT returnCode = 0;
    RXSTRING answer;
    MAKERXSTRING(answer, nullptr, 0);

    currentCall = static_cast<sig_atomic_t>(callNumber);  // from here a halt for it is seen
    RXSTRING instore[2];
    bool inStorage = programLoad(procedure);
    if (inStorage) {
        MAKERXSTRING(instore[0], program.source.data(), program.source.size());
        instore[1] = program.image;
    }
    traceLines = 0;
    guardProcedure = procedure;
    guardDone = false;
    opensAtCallStart = streamOpens;
    programRunning = 1;
    long rc;
    if (haltedCall == currentCall) {
        rc = INTERPRETER_HALTED;  // halted before it started: nothing would stop it later
    } else {
        rc = RexxStart(3, arguments, procedure, inStorage ? instore : nullptr, ENVIRONMENT_NAME, RXSUBROUTINE,
                       exits, &returnCode, &answer);
    }
    programRunning = 0;
    bool halted = haltedCall == currentCall;
    lastFinishedCall = currentCall;
    currentCall = 0;
    guardProcedure = nullptr;
    if (inStorage && instore[1].strptr != program.image.strptr) {
        releaseImage(program.image);  // the interpreter made itself a new one
        program.image = instore[1];
    }

    out.rc = static_cast<int>(rc);
    if (rc < 0) {
        size_t first = traceLines > ERROR_LINES_KEPT ? traceLines - ERROR_LINES_KEPT : 0;
        for (size_t i = first; i < traceLines; ++i) {
            const std::string &line = traceTail[i % ERROR_LINES_KEPT];
            if (out.errorLines.size() + line.size() + 1 > WORKER_TEXT_LIMIT) break;
            out.errorLines += line;
            out.errorLines += '\n';
        }
    }
    if (answer.strptr != nullptr) {
        out.hasResult = true;
        out.text.assign(answer.strptr, std::min<size_t>(answer.strlength, WORKER_TEXT_LIMIT));
        RexxFreeMemory(answer.strptr);
    }
    if (halted) {
        // A halt that came after the program's last look stays pending and would
        // halt the next call's first clause: take it up now, out of sight.
        RXSYSEXIT quiet[2] = {{const_cast<char *>(OUTPUT_EXIT_NAME), RXSIO}, {nullptr, RXENDLST}};
        bool discarding = discardLines;
        discardLines = true;
        runOwnProgram(absorbProgram, "absorb-halt", quiet);
        discardLines = discarding;
    }
}

InterpreterCounts interpreterCounts() { return counts; }
