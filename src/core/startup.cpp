/*
 * Turns the command line into server settings and handles what surrounds serving: signals, lines
 * on stderr and the final exit. startupReadOptions walks the words once, writes plain values
 * straight into serverState and passes addresses, certificates and the access log to the caller's
 * handlers. A refused value stops the walk with a line on stderr, whereas a bad number or an
 * unknown word only leaves a notice and start-up goes on. Those notices wait in a fixed array
 * until startupReportNotices prints or drops them. Both they and the direct messages go out
 * through startupStderrLine, which keeps each to one line.
 */
#include "core/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/state.h"
#include "core/text.h"

// A blocked signal stays pending instead of taking its default action, which for each of these
// four would end the process. With SIGPIPE blocked, a write to a closed pipe or socket fails with
// EPIPE. The set is added to the mask the thread already has; a thread started earlier keeps its
// own mask and could still be ended by them.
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

// Does nothing but has to exist: an ignored signal stays ignored across exec, while a caught one
// goes back to its default action there.
void startupIgnoreFileSizeSignal(int) {}

// One byte of hostText is left for the terminator, so a name within this limit is copied whole by
// the HOST branch.
constexpr size_t HOST_NAME_LIMIT = HOST_TEXT_SIZE - 1;

// A new option word has to be added here, in startupIsOptionWord and in the branches of
// startupReadOptions, since nothing ties the three together.
const char USAGE_TEXT[] =
    "Usage: vellaro [PORT n] [HOST name] [LISTEN address]... [REQUESTLIMIT n]\n"
    "               [ACCESSLOG file|-] [PERCLIENT n] [LAZYCLOSE] [KEEPSERVING]\n"
    "               [TLS [name] certfile keyfile]... [PROXY address[/prefix]]...\n"
    "               [DIAG] [TRACE] [DIAGMSG] [TEST]\n"
    "       vellaro --help | --version\n"
    "Serves Gopher on TCP port n from the current folder. Every request goes to the\n"
    "REXX filter vlfilter.<port> there; the audit file is vlaudit.<port>.\n"
    "\n"
    "  PORT n     the TCP port, 1 to 65535 (default 70)\n"
    "  HOST name  the host name or address the server gives as its own: the first\n"
    "             word of the filter's arg(1), the P record, the statistics report\n"
    "             (default: the address of the first network interface that is up)\n"
    "  LISTEN address  listen on this IPv4 or IPv6 address only (127.0.0.1, ::1,\n"
    "             [::1]); repeat for more, up to 16 (default: every address, IPv6\n"
    "             and IPv4 alike)\n"
    "  REQUESTLIMIT n  seconds a client has to send its request line (default 0: no\n"
    "             limit); one still sending it then is halted as inactive\n"
    "  ACCESSLOG file  one line per transaction, in the combined log format, appended\n"
    "             to the file (- for stdout); SIGHUP reopens it\n"
    "  PERCLIENT n  connections from one client address that may wait at once for\n"
    "             their request line (default 32); more are closed\n"
    "  LAZYCLOSE  close a connection before its C or E record is on disk (faster;\n"
    "             a crash may then lose the record of an answer the client has)\n"
    "  KEEPSERVING  a failed filter call ends only its own transaction: the client\n"
    "             gets an error line, the audit an E record, the server serves on\n"
    "  TLS [name] certfile keyfile  serve TLS on the same port with this certificate\n"
    "             and key (PEM); with a name, for clients that ask for that host\n"
    "             (SNI); repeat for more names; SIGHUP reads them again\n"
    "  PROXY address[/prefix]  trust this peer or network to send a PROXY protocol\n"
    "             header (v1 or v2), which it must then send; repeat for more\n"
    "  DIAG       diagnostic lines to the viewer (vldiag), audit records included\n"
    "  TRACE      each audit record to the viewer\n"
    "  DIAGMSG    each window message to the viewer\n"
    "  TEST       with DIAG, a statistics request also reports the last accept\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Words are compared without regard to case; any other word is ignored\n"
    "(without a display, with a line on stderr that names it).\n"
    "See vellaro(1).\n";

// The option words, for telling where the operands of TLS end.
bool startupIsOptionWord(const char *word) {
    // A word missing from this list would be swallowed by TLS: in "TLS cert.pem key.pem PORT 7070"
    // the third word is recognised, so TLS takes two operands and PORT is read as an option.
    for (const char *known : {"PORT", "HOST", "LISTEN", "REQUESTLIMIT", "ACCESSLOG", "PERCLIENT", "LAZYCLOSE",
                              "KEEPSERVING", "TLS", "PROXY", "DIAG", "TRACE", "DIAGMSG", "TEST", "--help", "--version"})
        if (sameText(word, known)) return true;
    return false;
}

// A host name or address as clients are to be given it: 1 to 253 characters,
// none a blank or a control character (a Gopher menu line could not carry it).
bool startupHostAcceptable(const char *text) {
    size_t n = strlen(text);
    if (n == 0 || n > HOST_NAME_LIMIT) return false;
    for (size_t i = 0; i < n; ++i) {
        // Through unsigned char, bytes above 0x7F (the parts of a UTF-8 name) pass; as a signed
        // char they would be negative and fail the comparison with the blank.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7F) return false;
    }
    return true;
}

// The refusal of a HOST value, shown cut after 60 characters.
void startupRefuseHost(const char *value) {
    startupStderrLine("HOST '%.60s%s' refused: a host name or address is 1 to %zu characters, "
                      "without blanks or control characters",
                      value, strlen(value) > 60 ? "..." : "", HOST_NAME_LIMIT);
}

// The number that follows the option word argv[i], echoed on the diagnostic
// channel. The next word is taken (i moves on) whether or not it is a number in
// minimum..maximum; true with value when it is.
bool startupNumberAfter(int argc, char **argv, int &i, int32_t minimum, int32_t maximum, int32_t &value) {
    // Here i stays on the option word, which is therefore argv[i] in the notice.
    if (i + 1 >= argc) {
        diagPrintf(" -- without number\n");
        startupNotice("%s ignored: no number after it", argv[i]);
        return false;
    }
    // From here on the option word is argv[i - 1]. As the next word is taken whatever it is, "PORT
    // HOST x" uses up HOST as a bad number and then reads x as an unknown word.
    const char *number = argv[++i];
    value = parseNumber(number);
    // The value has been overwritten even when it is refused, so callers store it only on true;
    // "PORT 70000" leaves the port as it was.
    if (value == INVALID_NUMBER || value < minimum || value > maximum) {
        diagPrintf(" -- bad number '%s'\n", number);
        startupNotice("%s '%.60s' ignored: not a number from %ld to %ld", argv[i - 1], number,
                      static_cast<long>(minimum), static_cast<long>(maximum));
        return false;
    }
    diagPrintf("-- %li\n", static_cast<long>(value));
    return true;
}

// Adds a LISTEN address; one already named is taken once. False when the list is full.
bool startupAddListen(const ListenAddress &address) {
    ServerState &s = serverState;
    // Looked through before the limit is checked, so repeating a known address succeeds even when
    // the list is full.
    for (int k = 0; k < s.listenAddressCount; ++k) {
        const ListenAddress &known = s.listenAddresses[k];
        if (known.family == address.family && memcmp(known.bytes, address.bytes, sizeof known.bytes) == 0)
            return true;
    }
    if (s.listenAddressCount >= LISTEN_ADDRESS_LIMIT) return false;
    s.listenAddresses[s.listenAddressCount++] = address;
    return true;
}

// Each row holds 300 characters and the terminator. Neither the rows nor the count has a lock,
// which is why notices belong to the main thread before the server threads start.
char startupNotices[STARTUP_NOTICE_LIMIT][301];
int startupNoticeCount = 0;

}  // namespace

// Once the array is full, further notices are dropped without a word. The count moves only after
// the text was formatted, so a formatting failure leaves the row free for the next notice.
void startupNotice(const char *format, ...) {
    if (startupNoticeCount >= STARTUP_NOTICE_LIMIT) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(startupNotices[startupNoticeCount], sizeof startupNotices[0], format, args);
    va_end(args);
    if (n >= 0) ++startupNoticeCount;
}

// When not headless nothing is printed, yet the count is still cleared, so a later call does not
// bring the old notices back. The text goes through "%s" because it may quote a percent sign from
// the command line.
void startupReportNotices() {
    for (int i = 0; i < startupNoticeCount && serverState.headless; ++i) startupStderrLine("%s", startupNotices[i]);
    startupNoticeCount = 0;
}

// Formats into a buffer on the stack, so that threads calling it at once share nothing until the
// final write. The clean-up runs on the finished text and so covers the quoted values as well as
// the format; tabs and line ends become '?' too, while bytes above 0x7F stay.
void startupStderrLine(const char *format, ...) {
    char line[1001];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    for (char *c = line; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < ' ' || *c == 0x7F) *c = '?';
    fprintf(stderr, "%s: %s\n", PROGRAM_COMMAND, line);  // one call: the line is written whole
    fflush(stderr);
}

// Splits the text first because startupStderrLine would turn its line ends into '?'. An empty line
// in the middle is written with just the command name before it, and a line end at the very end
// adds no further line: "a\n\nb\n" gives three lines.
void startupStderrLines(const char *lines) {
    for (const char *at = lines; *at != '\0';) {
        const char *end = strchr(at, '\n');
        int length = static_cast<int>(end != nullptr ? end - at : strlen(at));
        startupStderrLine("%.*s", length, at);
        at += length + (end != nullptr ? 1 : 0);
    }
}

void startupCatchFileSizeSignal() {
    struct sigaction action = {};
    action.sa_handler = startupIgnoreFileSizeSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
}

// Each branch moves i past the operands it takes, so the loop meets option words only. Settings
// made before a refused word stay in serverState, so the caller has to go by the returned status.
// When a word that sets a single value is repeated, the last good one wins.
int startupReadOptions(int argc, char **argv, const OptionHandlers &handlers) {
    ServerState &s = serverState;
    int status = OPTIONS_SERVE;
    bool tlsGiven = false;
    // The status in the condition is what ends the walk: words after --help, --version or a
    // refused value are never looked at.
    for (int i = 1; i < argc && status == OPTIONS_SERVE; ++i) {
        const char *word = argv[i];
        diagPrintf("%s: '%s' requested", "Vellaro", word);
        int32_t value;
        if (sameText(word, "PORT")) {
            if (startupNumberAfter(argc, argv, i, 1, 65535, value)) s.port = static_cast<uint32_t>(value);
        } else if (sameText(word, "HOST")) {
            // The name is checked before it is copied, so a refused one leaves hostText and
            // hostFromOption untouched. Unlike a bad PORT, a bad HOST stops the start.
            if (i + 1 < argc && startupHostAcceptable(argv[i + 1])) {
                snprintf(s.hostText, sizeof s.hostText, "%s", argv[++i]);
                s.hostFromOption = true;
                diagPrintf("-- %s\n", s.hostText);
            } else if (i + 1 < argc) {
                diagPrintf(" -- bad name '%s'\n", argv[i + 1]);
                startupRefuseHost(argv[++i]);
                status = OPTIONS_INVALID;
            } else {
                diagPrintf(" -- without name\n");
                startupStderrLine("HOST needs a host name or address after it");
                status = OPTIONS_INVALID;
            }
        } else if (sameText(word, "LISTEN")) {
            // An address to listen on; repeated, each one more. Without any, every address.
            ListenAddress address;
            // The order matters: the operand must exist before it is parsed, and must parse before
            // it is added to the list.
            if (i + 1 >= argc) {
                diagPrintf(" -- without address\n");
                startupStderrLine("LISTEN needs an IPv4 or IPv6 address after it");
                status = OPTIONS_INVALID;
            } else if (!handlers.parseListenAddress(argv[i + 1], address)) {
                diagPrintf(" -- bad address '%s'\n", argv[i + 1]);
                startupStderrLine("LISTEN '%.60s' refused: an IPv4 address (127.0.0.1) or an IPv6 address "
                                  "(::1 or [::1]) is expected", argv[i + 1]);
                status = OPTIONS_INVALID;
            } else if (!startupAddListen(address)) {
                startupStderrLine("LISTEN '%.60s' refused: at most %d addresses", argv[i + 1], LISTEN_ADDRESS_LIMIT);
                status = OPTIONS_INVALID;
            } else {
                diagPrintf("-- %s\n", argv[i + 1]);
            }
            ++i;
        } else if (sameText(word, "TLS")) {
            // "certfile keyfile", or "name certfile keyfile" when a third word
            // follows that is no option word.
            int operands = i + 3 < argc && !startupIsOptionWord(argv[i + 3]) ? 3 : 2;
            // Room for three operands cut to 4000 characters each, two blanks between them and the
            // terminator: 12003 bytes at most, within the 12291 here.
            char text[3 * 4096 + 3] = "";
            char error[OPTION_ERROR_SIZE];
            // The last operand is at i + operands and must lie inside argv. For "TLS cert.pem"
            // alone, i is 1, operands 2 and argc 3, so it is refused.
            if (i + operands >= argc) {
                diagPrintf(" -- without files\n");
                startupStderrLine("TLS needs a certificate file and a key file after it, with a host name before them or not");
                status = OPTIONS_INVALID;
            } else {
                // Appends at the current end of text, which is why text has to start out empty.
                for (int k = 1; k <= operands; ++k)
                    snprintf(text + strlen(text), sizeof text - strlen(text), "%s%.4000s", k > 1 ? " " : "", argv[i + k]);
                if (handlers.addCertificate(text, error, sizeof error) != 0) {
                    startupStderrLine("%s", error);
                    status = OPTIONS_INVALID;
                } else {
                    // Only noted here: the certificates are loaded after the loop, once every TLS
                    // option has added its own.
                    tlsGiven = true;
                    diagPrintf("-- %s\n", text);
                }
                i += operands;
            }
        } else if (sameText(word, "PROXY")) {
            // A peer or network trusted to send a PROXY header; repeated, each one more.
            char error[OPTION_ERROR_SIZE];
            // Checked first because the handler in the next condition reads argv[i + 1].
            if (i + 1 >= argc) {
                diagPrintf(" -- without address\n");
                startupStderrLine("PROXY needs an IPv4 or IPv6 address, or address/prefix, after it");
                status = OPTIONS_INVALID;
            } else if (handlers.trustProxy(argv[i + 1], error, sizeof error) != 0) {
                diagPrintf(" -- bad address '%s'\n", argv[i + 1]);
                startupStderrLine("PROXY '%.60s' refused: %s", argv[i + 1], error);
                status = OPTIONS_INVALID;
            } else {
                diagPrintf("-- %s\n", argv[i + 1]);
            }
            ++i;
        } else if (sameText(word, "--help")) {
            fputs(USAGE_TEXT, stdout);
            status = OPTIONS_ANSWERED;
        } else if (sameText(word, "--version")) {
            printf("%s %s\n", PROGRAM_COMMAND, "1.00");
            status = OPTIONS_ANSWERED;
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
        } else if (sameText(word, "ACCESSLOG")) {
            // One line per transaction to a file (appended) or to stdout ("-").
            if (i + 1 >= argc) {
                diagPrintf(" -- without name\n");
                startupStderrLine("ACCESSLOG needs a file name, or - for stdout, after it");
                status = OPTIONS_INVALID;
            } else if (int error = handlers.openAccessLog(argv[++i]); error != 0) {
                // The condition above has already moved i, so argv[i] is the file name here and in
                // the lines after it.
                diagPrintf(" -- cannot open '%s'\n", argv[i]);
                startupStderrLine("ACCESSLOG '%.200s' cannot be opened: %s", argv[i], strerror(error));
                status = OPTIONS_INVALID;
            } else {
                diagPrintf("-- %s\n", argv[i]);
            }
        } else if (sameText(word, "PERCLIENT")) {
            // Connections of one client address that may wait for their request line at once.
            if (startupNumberAfter(argc, argv, i, 1, INT32_MAX, value)) s.perClientWaiting = static_cast<uint32_t>(value);
        } else if (sameText(word, "LAZYCLOSE")) {
            s.lazyClose = true;
        } else if (sameText(word, "KEEPSERVING")) {
            s.keepServing = true;
        } else {
            diagPrintf(" -- ignored");
            startupNotice("'%.60s' ignored: not an option word (vellaro --help lists them)", word);
        }
        diagPrintf("\n");
    }
    // Left out when the walk ended early, so --help after a TLS option does not load any
    // certificate.
    if (status == OPTIONS_SERVE && tlsGiven) {
        // A certificate that cannot be used is fatal here, before anything is served.
        char error[OPTION_ERROR_SIZE];
        if (handlers.startTls(error, sizeof error) != 0) {
            startupStderrLine("TLS cannot start: %s", error);
            status = OPTIONS_INVALID;
        }
    }
    // Made after the loop, when the port is final: "PORT 70 PORT 7070" gives "7070". It is filled
    // in for every status, also when no PORT was given.
    snprintf(s.portText, sizeof s.portText, "%d", static_cast<int>(s.port));
    // A port has at most five digits, so the limit of six cuts nothing: port 7070 gives
    // "Vellaro.7070".
    snprintf(s.appName, sizeof s.appName, "%s.%.6s", "Vellaro", s.portText);
    return status;
}

// The look at the filter only warns and does not keep the server from serving.
void startupAnnounceListening() {
    // After a fatal error (an audit file that cannot be opened) nothing is served.
    if (!serverState.headless || serverState.fatalReported) return;
    char folder[4096];
    // The folder can fail to be read, for instance when it has been removed or its path is too
    // long for the buffer; "." then stands in for it in the messages.
    if (getcwd(folder, sizeof folder) == nullptr) snprintf(folder, sizeof folder, ".");
    startupStderrLine("serving port %s as %s from %s with filter %s", serverState.portText, serverState.hostText,
                      folder, serverState.filterName);
    // The filter is read at each request, so it may still appear; until then
    // every request fails for want of it.
    int fd = open(serverState.filterName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Opening is the whole test and nothing is read. O_NONBLOCK keeps the open from waiting for a
    // writer should the name be a FIFO.
    if (fd >= 0) {
        close(fd);
    } else {
        // Kept at once, as the calls that write the message may change errno.
        int error = errno;
        if (error == ENOENT)
            startupStderrLine("the filter %s is not in %s: requests fail until it is there", serverState.filterName,
                              folder);
        else
            startupStderrLine("the filter %s in %s cannot be read (%s): requests fail until it can",
                              serverState.filterName, folder, strerror(error));
    }
}

// _exit skips the flushing that a normal exit does, so text still in a stream's buffer would be
// lost without this loop. For a stream that is skipped, that loss is accepted in exchange for an
// exit that cannot hang on its lock.
void startupEndProcess(int code) {
    for (FILE *stream : {stdout, stderr}) {
        if (ftrylockfile(stream) != 0) continue;  // mid-write on a blocked pipe: waiting could hang the exit
        // The unlocked form is enough, since ftrylockfile has just given this thread the stream's
        // lock.
        fflush_unlocked(stream);
        funlockfile(stream);
    }
    _exit(code);
}
