#include "audit/access_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/startup.h"

namespace {

// The descriptor lines go to (-1: no log), and the file's name for a reopen
// (empty for stdout). Set on the main thread before the server threads start;
// the number never changes afterwards (a reopen dup2s onto it).
std::atomic<int> logFd{-1};
std::string logPath;
std::atomic<bool> writeFailed{false};

constexpr const char *MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int accessLogOpenFile(const char *path) {
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

// Appends text to out at *at, with every control character, DEL and the double
// quote written as \xHH (the S record's escapes, and the quote that would end
// the field); stops where the next character would not fit before limit.
void accessLogEscape(char *out, size_t &at, size_t limit, const char *text) {
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c) {
        bool plain = *c >= ' ' && *c != 0x7F && *c != '"';
        if (at + (plain ? 1 : 4) > limit) return;
        if (plain) {
            out[at++] = static_cast<char>(*c);
        } else {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = HEX[*c >> 4];
            out[at++] = HEX[*c & 0xF];
        }
    }
}

void accessLogAppend(char *out, size_t &at, size_t limit, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void accessLogAppend(char *out, size_t &at, size_t limit, const char *format, ...) {
    if (at >= limit) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + at, limit - at, format, args);
    va_end(args);
    if (n < 0) return;
    at += static_cast<size_t>(n) < limit - at ? static_cast<size_t>(n) : limit - at - 1;
}

bool startsWith(const char *text, const char *head) { return strncmp(text, head, strlen(head)) == 0; }

}  // namespace

int accessLogOpen(const char *path) {
    int fd;
    if (strcmp(path, "-") == 0) {
        fd = dup(STDOUT_FILENO);  // a number of its own, so that stdout's own use cannot close it
        if (fd < 0) return errno;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        logPath.clear();
    } else {
        fd = accessLogOpenFile(path);
        if (fd < 0) return errno;
        logPath = path;
    }
    int old = logFd.exchange(fd);
    if (old >= 0) close(old);
    writeFailed = false;
    return 0;
}

int accessLogReopen() {
    int fd = logFd.load();
    if (fd < 0 || logPath.empty()) return 0;
    int fresh = accessLogOpenFile(logPath.c_str());
    if (fresh < 0) return errno;
    // The number stays; what it refers to changes in one step.
    int rc = dup3(fresh, fd, O_CLOEXEC) < 0 ? errno : 0;
    close(fresh);
    return rc;
}

bool accessLogActive() { return logFd.load() >= 0; }

void accessLogClose() {
    int fd = logFd.exchange(-1);
    if (fd >= 0) close(fd);
    logPath.clear();
}

int accessLogStatus(const AccessLogEntry &entry) {
    if (entry.outcome == 'C') return 200;
    const char *r = entry.reason;
    if (strstr(r, "has upwards reference") != nullptr) return 403;
    if (startsWith(r, "Open file ")) return 404;
    if (startsWith(r, "Watchdog:")) return 408;
    if (startsWith(r, "Connection reset by client") || startsWith(r, "Recv()")) return 400;
    if (startsWith(r, "Send")) return 499;
    return 500;
}

size_t accessLogFormat(const AccessLogEntry &entry, char *out) {
    // One byte is kept for the line feed.
    const size_t limit = ACCESS_LOG_LINE_SIZE - 1;
    struct tm local;
    localtime_r(&entry.ended, &local);
    long zone = local.tm_gmtoff / 60;
    char sign = zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    size_t at = 0;
    accessLogAppend(out, at, limit, "%s - - [%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld] \"GET ", entry.client,
                    local.tm_mday, MONTHS[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                    local.tm_sec, sign, zone / 60, zone % 60);
    // The selector is kept short enough that the fields after it always fit.
    accessLogEscape(out, at, limit / 2, entry.selector);
    accessLogAppend(out, at, limit, " HTTP/1.0\" %d %llu \"-\" \"-\" %lu %c %lu", accessLogStatus(entry),
                    static_cast<unsigned long long>(entry.bytesSent), static_cast<unsigned long>(entry.number),
                    entry.outcome == 'C' ? 'C' : 'E', static_cast<unsigned long>(entry.durationMs));
    if (entry.outcome != 'C') {
        accessLogAppend(out, at, limit, " \"");
        accessLogEscape(out, at, limit - 2, entry.reason);  // room for the closing quote
        accessLogAppend(out, at, limit, "\"");
    }
    out[at++] = '\n';
    return at;
}

void accessLogWrite(const AccessLogEntry &entry) {
    int fd = logFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    char line[ACCESS_LOG_LINE_SIZE];
    size_t length = accessLogFormat(entry, line);
    ssize_t n;
    do {
        n = write(fd, line, length);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(length)) {
        if (writeFailed.load(std::memory_order_relaxed)) writeFailed = false;  // the next failure is said again
        return;
    }
    int error = n < 0 ? errno : 0;
    if (!writeFailed.exchange(true))
        startupStderrLine("the access log cannot be written (%s): lines are lost until it can be",
                          error != 0 ? strerror(error) : "short write");
}
