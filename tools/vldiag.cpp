// vldiag: the diagnostic viewer. Creates and owns the server's diagnostic queue,
// prints each line as it arrives with its time of day, and removes the queue
// when it ends (Ctrl+C, SIGTERM, SIGHUP, or its output closing).
//
// The queue carries client addresses and selectors, so it is created for the
// user alone (mode 0600). Control characters in a line are shown as \xNN, so
// that a selector cannot drive the operator's terminal.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "../src/core/diag.h"

namespace {

const char *USAGE =
    "Usage: vldiag [--queue NAME] [--replace] | --help | --version\n"
    "Shows the diagnostic lines of a running Vellaro server.\n"
    "\n"
    "  --queue NAME  the queue to create (default: $VELLARO_DIAG_QUEUE, else /LOGVUE32);\n"
    "                start the server with the same VELLARO_DIAG_QUEUE\n"
    "  --replace     remove a queue of that name left behind by a viewer that died\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "Each line is printed as \"HH:MM:SS  text\"; a line that held a bell is marked\n"
    "\"HH:MM:SS! text\" and rings the terminal bell. Ends on Ctrl+C or SIGTERM and\n"
    "removes the queue.\n";

struct Options {
    const char *queueName = DIAG_QUEUE_NAME;
    bool replace = false;
};

// Returns 0 to run, 1 when the program should end with status 0 (help, version),
// 2 on a usage error.
int viewerReadOptions(int argc, char **argv, Options &options) {
    const char *fromEnvironment = getenv(DIAG_QUEUE_ENV);
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') options.queueName = fromEnvironment;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            puts("vldiag 1.00");
            return 1;
        }
        if (strcmp(argv[i], "--replace") == 0) {
            options.replace = true;
        } else if (strcmp(argv[i], "--queue") == 0 && i + 1 < argc) {
            options.queueName = argv[++i];
        } else {
            fprintf(stderr, "vldiag: unknown or incomplete option '%s'\n%s", argv[i], USAGE);
            return 2;
        }
    }
    if (options.queueName[0] != '/' || strchr(options.queueName + 1, '/') != nullptr ||
        options.queueName[1] == '\0') {
        fprintf(stderr, "vldiag: a queue name is a '/' followed by a name without '/': '%s'\n",
                options.queueName);
        return 2;
    }
    return 0;
}

// Creates the queue, or returns -1 after saying why not.
mqd_t viewerCreateQueue(const Options &options) {
    mq_attr attr{};
    attr.mq_maxmsg = DIAG_QUEUE_DEPTH;
    attr.mq_msgsize = sizeof(DiagElement);
    if (options.replace && mq_unlink(options.queueName) == 0)
        fprintf(stderr, "vldiag: removed the old queue %s\n", options.queueName);
    mqd_t queue = mq_open(options.queueName, O_RDONLY | O_NONBLOCK | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    if (queue != static_cast<mqd_t>(-1)) return queue;
    if (errno == EEXIST)
        fprintf(stderr,
                "vldiag: a queue named %s already exists: another viewer is running, or one ended\n"
                "without removing it. Use --replace to remove it, or --queue to choose another name.\n",
                options.queueName);
    else
        fprintf(stderr, "vldiag: cannot create the queue %s: %s\n", options.queueName, strerror(errno));
    return static_cast<mqd_t>(-1);
}

// Writes the text with control characters made visible. Lines carry what clients
// sent (selectors, search texts), so nothing in them may steer the terminal: C0
// controls and DEL, the 8-bit C1 controls 0x80..0x9F, and the UTF-8 form of the C1
// controls (C2 80..C2 9F), which UTF-8 terminals may also obey.
void viewerPutText(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned char next = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            printf("\\x%02x\\x%02x", c, next);
            ++i;
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            printf("\\x%02x", c);
        } else {
            putchar(c);
        }
    }
}

// Prints one received element. Returns false when the output is gone.
bool viewerShowElement(const char *message, ssize_t size, bool colour) {
    if (size < DIAG_ELEMENT_HEADER) return true;  // not one of ours
    uint32_t requestCode;
    int32_t length;
    memcpy(&requestCode, message, 4);
    memcpy(&length, message + 4, 4);
    bool bell = length < 0;
    // The text ends at its NUL, within both the stated length and what arrived.
    size_t room = static_cast<size_t>(size - DIAG_ELEMENT_HEADER);
    size_t stated = bell ? 0u - static_cast<uint32_t>(length) : static_cast<uint32_t>(length);
    if (stated < room) room = stated;
    const char *text = message + DIAG_ELEMENT_HEADER;
    size_t textLength = strnlen(text, room);

    time_t sent = static_cast<time_t>(requestCode);
    struct tm local;
    if (localtime_r(&sent, &local) == nullptr) memset(&local, 0, sizeof local);
    if (bell && colour) fputs("\033[1;31m", stdout);
    printf("%02d:%02d:%02d%s", local.tm_hour, local.tm_min, local.tm_sec, bell ? "! " : "  ");
    viewerPutText(text, textLength);
    if (bell && colour) fputs("\033[0m", stdout);
    putchar('\n');
    if (bell) {
        // Ring on the terminal: on stdout when it is one, else on stderr.
        if (colour)
            putchar('\a');
        else if (isatty(STDERR_FILENO))
            fputc('\a', stderr);
    }
    return fflush(stdout) == 0 && !ferror(stdout);
}

// Shows elements until a signal arrives or the output closes. Returns the exit status.
int viewerRun(mqd_t queue, int signals) {
    bool colour = isatty(STDOUT_FILENO);
    char message[sizeof(DiagElement)];
    pollfd watched[2] = {{queue, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "vldiag: poll failed: %s\n", strerror(errno));
            return 1;
        }
        if (watched[1].revents != 0) return 0;
        // Drain everything waiting: the server's side never waits for room.
        for (;;) {
            ssize_t n = mq_receive(queue, message, sizeof message, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                fprintf(stderr, "vldiag: receive failed: %s\n", strerror(errno));
                return 1;
            }
            if (!viewerShowElement(message, n, colour)) return 0;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    int rc = viewerReadOptions(argc, argv, options);
    if (rc == 1) return 0;
    if (rc != 0) return rc;

    // The ending signals are read from a descriptor, so none can slip in between
    // a check and a wait; a closed pipe shows as a failed write instead of a kill.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals < 0) {
        fprintf(stderr, "vldiag: signalfd failed: %s\n", strerror(errno));
        return 1;
    }

    mqd_t queue = viewerCreateQueue(options);
    if (queue == static_cast<mqd_t>(-1)) return 1;
    fprintf(stderr, "vldiag: reading %s\n", options.queueName);

    rc = viewerRun(queue, signals);
    mq_close(queue);
    mq_unlink(options.queueName);
    close(signals);
    return rc;
}
