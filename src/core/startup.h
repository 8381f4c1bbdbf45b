// Program start-up outside the window system: the option words, the signals,
// the lines on stderr and the end of the process.
#pragma once

#include <cstddef>

struct ListenAddress;

// The command's name, at the start of every line the program writes to stderr.
constexpr const char *PROGRAM_COMMAND = "vellaro";

// Writes "vellaro: " and the formatted text as one line on stderr. The text may
// quote what a client, a filter or an operator gave: control characters in it
// are written as '?', so it stays one line and cannot steer a terminal. Texts
// beyond 1000 characters are cut. Any thread.
void startupStderrLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A start-up notice: something the operator asked for that is not used (an
// option word or value, a settings word). Kept until startupReportNotices,
// since whether stderr is the operator's only view is known only once the
// window system has started. At most STARTUP_NOTICE_LIMIT are kept; the text
// is cut at 300 characters. Main thread, before the server threads start.
constexpr int STARTUP_NOTICE_LIMIT = 16;
void startupNotice(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Headless, writes each kept notice as one stderr line; then forgets them.
void startupReportNotices();

// Each line of lines (ended by line ends) as one stderr line of its own.
void startupStderrLines(const char *lines);

// Blocks SIGHUP, SIGINT, SIGTERM and SIGPIPE for the calling thread (and so for
// every thread it starts): main reads them itself. Call before any other thread.
void startupBlockSignals();

// A write past the file size limit (ulimit -f) raises SIGXFSZ, which would end
// the process. It is caught by a handler that does nothing, so the write fails
// with EFBIG and takes the write-failure path (the audit file's fatal report),
// while commands a filter runs start with the default action again. Call before
// any other thread.
void startupCatchFileSizeSignal();

// What the option words ask for (startupReadOptions).
constexpr int OPTIONS_SERVE = 0;     // start the server
constexpr int OPTIONS_ANSWERED = 1;  // --help or --version was answered on stdout: exit 0
constexpr int OPTIONS_INVALID = -1;  // a value was refused, with a line on stderr: exit 2
constexpr int EXIT_BAD_OPTION = 2;

// The option words that name what a higher module owns hand their value to it:
// LISTEN's address to the listening sockets' parser, ACCESSLOG's file to the
// access log, TLS's files to the TLS layer, PROXY's peers to the trust list. The
// program fills these in (ui/qt/app.cpp), so that start-up needs nothing above core.
constexpr size_t OPTION_ERROR_SIZE = 256;  // the room a handler's error text has
struct OptionHandlers {
    bool (*parseListenAddress)(const char *text, ListenAddress &out);  // false: not an address
    int (*openAccessLog)(const char *path);                            // 0, or an errno value
    // TLS's operands ("certfile keyfile" or "name certfile keyfile"); 0, or -1 with error.
    int (*addCertificate)(const char *operands, char *error, size_t errorSize);
    // Loads the certificates added, once the words are read; -1 with error naming the file.
    int (*startTls)(char *error, size_t errorSize);
    // PROXY's operand, a peer or network to trust; 0, or -1 with error.
    int (*trustProxy)(const char *text, char *error, size_t errorSize);
};

// Reads the option words (argv[1..]), echoing each to the diagnostic channel, and
// sets port, portText, appName and, for HOST, hostText. Stops at the first word
// that ends the program (--help, --version, a refused HOST value). Returns one of
// the OPTIONS_ values.
int startupReadOptions(int argc, char **argv, const OptionHandlers &handlers);

// Headless, once the server listens: one line on stderr that says what is served
// (port, host name, folder, filter), and a second one when the filter is not
// there or cannot be read; nothing after a fatal error. Run thread.
void startupAnnounceListening();

// Ends the process with code once main's teardown is done. The Run, Watchdog and
// Response threads are still running, so no static destructor or exit handler may
// run under them: stdout and stderr are flushed (a stream another thread holds
// is left alone) and the process ends at once.
[[noreturn]] void startupEndProcess(int code);
