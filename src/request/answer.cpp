// Text and file answers.
//
// Counts, records and diagnostic lines of a transaction happen inside its fence;
// sends do not (a blocked send must not hold the lock the watchdog needs). Once
// the watchdog has shut the socket down a send fails or delivers nothing, and a
// failure after the halt is not counted or recorded. Before its closing record
// (C or E) the thread takes the transaction out of the watchdog's hands
// (transactionConclude), so that a halt cannot add an E record to a C.
//
// A text file is sent as if read in 1024-byte chunks, where an end-of-file mark
// (byte 26) that is the last byte of a chunk ends the file there. The file is read
// and sent in larger blocks for speed; the chunk rule is applied at every 1024th
// byte from the start, so the bytes sent are exactly those of 1024-byte reads.
//
// Progress of a slow reader: a file goes out through non-blocking sends, each
// counted as soon as it returns, so the watchdog sees every piece the socket
// takes, however large the block asked for. Once the socket is full, the send is
// tried again whenever it is writable and at least every WRITE_RETRY_MS: the
// kernel reports a socket writable only when a good part of its buffer is free,
// while the send takes what the client has acknowledged at once. The send buffer
// itself stays as large as the kernel makes it, so a file that fits in it is
// handed over at once, as before.
#include "request/answer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audit/access_log.h"
#include "audit/audit.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "core/visible.h"
#include "request/parse.h"

namespace {

constexpr size_t CHUNK_SIZE = 1024;
// A text file is read in blocks of whole chunks.
constexpr size_t BLOCK_SIZE = 64 * CHUNK_SIZE;
// What one sendfile call is offered. The call returns as soon as the socket is
// full, so the size only bounds the calls made for a fast client.
constexpr size_t SENDFILE_REQUEST = 1024 * CHUNK_SIZE;
// How long a full socket is waited for before the send is tried again.
constexpr int WRITE_RETRY_MS = 500;
constexpr char END_OF_FILE_MARK = 26;
constexpr const char *STRING_END = "\r\n.\r\n";
constexpr size_t STRING_END_SIZE = 5;
constexpr const char *END_LINE = ".\r\n";
constexpr size_t END_LINE_SIZE = 3;

// Waits until a full socket may take data again: until it is writable or has
// failed (the next send then says how), or WRITE_RETRY_MS have passed. A halt's
// shutdown wakes the wait. 0, or -1 with *error set.
int answerWaitWritable(int socket, int *error) {
    struct pollfd p = {socket, POLLOUT, 0};
    if (poll(&p, 1, WRITE_RETRY_MS) < 0 && errno != EINTR) {
        *error = errno;
        return -1;
    }
    return 0;
}

// One send of what the socket takes now, waiting first when it is full. The
// bytes sent (more than 0), or -1 with *error set. more is MSG_MORE when further
// data of the answer follows at once, so that a small answer goes out whole.
ssize_t answerSendSome(int socket, const char *data, size_t length, int *error, int more) {
    for (;;) {
        ssize_t n = send(socket, data, length, MSG_NOSIGNAL | more);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (answerWaitWritable(socket, error) != 0) return -1;
            continue;
        }
        *error = errno;
        return -1;
    }
}

// Sends all of data. 0, or -1 with *error set when a send failed, part way or not.
int answerSendAll(int socket, const char *data, size_t length, int *error, int more = 0) {
    while (length > 0) {
        ssize_t n = answerSendSome(socket, data, length, error, more);
        if (n < 0) return -1;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Counts bytes the transaction has sent, unless it has been halted.
void answerCountSent(Transaction &t, size_t n) {
    {
        TransactionFence fence(t);
        if (!fence.live()) return;
        std::lock_guard<std::mutex> hold(stateLock);
        addBytes(static_cast<uint32_t>(n), serverState.bytesSent);
    }
    t.transactionBytes += static_cast<uint32_t>(n);
}

// Counts a failure of a live transaction and reports whether its E record is
// due. Called with the fence held.
bool answerCountError() {
    {
        std::lock_guard<std::mutex> hold(stateLock);
        ++serverState.errorCount;
    }
    return serverState.auditErrors;
}

// Sends all of data, counting each piece as the socket takes it. 0, or -1 with
// *error set.
int answerSendCounted(Transaction &t, const char *data, size_t length, int *error, int more = 0) {
    while (length > 0) {
        ssize_t n = answerSendSome(t.socket, data, length, error, more);
        if (n < 0) return -1;
        answerCountSent(t, static_cast<size_t>(n));
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Makes the connection's sends non-blocking (see the top of this file). The
// connection was accepted with no status flag set (net/listener.cpp), so
// O_NONBLOCK is its only one, and needs no look at the others first.
void answerPrepareTransfer(int socket) { fcntl(socket, F_SETFL, O_NONBLOCK); }

bool answerHalted(Transaction &t) {
    std::lock_guard<std::mutex> hold(t.fenceLock);
    return t.halted;
}

// Fills buffer with up to size bytes of the file, reading on until it is full or
// the file ends. Returns the bytes read; a read error ends the file like its end.
size_t answerReadBlock(int fd, char *buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Where a block of a text file ends by the chunk rule: the bytes to send, and
// whether the transfer is over after them.
size_t answerTextLength(const char *block, size_t length, bool *over) {
    *over = length < BLOCK_SIZE;
    for (size_t start = 0; start < length; start += CHUNK_SIZE) {
        size_t chunk = length - start < CHUNK_SIZE ? length - start : CHUNK_SIZE;
        if (block[start + chunk - 1] == END_OF_FILE_MARK) {
            *over = true;
            return start + chunk - 1;
        }
    }
    return length;
}

// Sends the file's bytes. 0 when all were sent, -1 with *error when a send failed.
int answerTransferText(Transaction &t, int fd, int *error) {
    char block[BLOCK_SIZE];
    bool over = false;
    while (!over) {
        size_t length = answerReadBlock(fd, block, BLOCK_SIZE);
        length = answerTextLength(block, length, &over);
        if (length == 0) break;
        if (answerSendCounted(t, block, length, error, MSG_MORE) != 0) return -1;  // the end line follows
    }
    return 0;
}

// A binary file through a buffer, for files that cannot go straight to the socket.
int answerCopyBinary(Transaction &t, int fd, int *error) {
    char block[BLOCK_SIZE];
    for (;;) {
        size_t length = answerReadBlock(fd, block, BLOCK_SIZE);
        if (length == 0) return 0;
        if (answerSendCounted(t, block, length, error) != 0) return -1;
        if (length < BLOCK_SIZE) return 0;
    }
}

// A binary file goes unchanged: straight from the file to the socket where the
// file allows it. Some regular files do not (many under /proc, some network and
// user-space file systems): sendfile refuses them with EINVAL before sending
// anything, which is no failure of the client's connection, so they are copied
// from where sendfile stopped.
int answerTransferBinary(Transaction &t, int fd, int *error) {
    for (;;) {
        ssize_t n = sendfile(t.socket, fd, nullptr, SENDFILE_REQUEST);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (answerWaitWritable(t.socket, error) != 0) return -1;
                continue;
            }
            if (errno == EINVAL || errno == ENOSYS) return answerCopyBinary(t, fd, error);
            *error = errno;
            return -1;
        }
        if (n == 0) return 0;
        answerCountSent(t, static_cast<size_t>(n));
    }
}

// Opens a regular file for reading. Anything else (a folder, a FIFO, a device)
// is refused like a file that cannot be opened; O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer, and O_NOCTTY a terminal from becoming the
// server's controlling terminal. -1 when refused.
int answerOpenFile(const char *name) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, 0);  // O_NONBLOCK was its only status flag
    return fd;
}

}  // namespace

int sendString(Transaction &t, const char *text, int *sendErrno) {
    size_t length = strlen(text);
    int error = 0;
    int rc = answerSendAll(t.socket, text, length, &error, MSG_MORE);  // the string end follows
    if (sendErrno != nullptr) *sendErrno = rc == 0 ? 0 : error;
    if (rc == 0) {
        int ignored;
        answerSendAll(t.socket, STRING_END, STRING_END_SIZE, &ignored);
        answerCountSent(t, length + STRING_END_SIZE);
        return 0;
    }
    if (transactionConclude(t) && answerCountError())
        auditRecordQueued(t.auditTicket, "E %d Send() string failed, tcperrno=%d", static_cast<int>(t.number), error);
    return rc;
}

void serveFile(Transaction &t, char *rest, const char *selector) {
    FileAnswer answer;
    char word[WORD_SIZE];
    if (fileAnswerParse(rest, answer, word) != 0) {
        {
            // The fatal text is one line wherever it is shown.
            char shown[visibleSize(WORD_SIZE)];
            TransactionFence fence(t);
            if (fence.live())
                reportFatal("Filter returned invalid FILE option '%s'", visibleCopy(shown, sizeof shown, word));
        }
        endTransaction(t);
        return;
    }
    const char *name = answer.name;
    // The name is mostly the client's selector: records show it visibly.
    // With SELECTOR they name what was asked for, not the filter's own file.
    char shownName[AUDIT_LINE_LIMIT + 1];
    visibleCopy(shownName, sizeof shownName, answer.showSelector ? selector : name);
    const int number = static_cast<int>(t.number);

    if (fileNameReachesUp(name)) {
        if (transactionConclude(t) && answerCountError())
            auditRecordQueued(t.auditTicket, "E %d File \"%s\" has upwards reference", number, shownName);
        accessLogNoteOutcome('E', "File has upwards reference");  // interim hook
        sendString(t, "[No information available]");
        endTransaction(t);
        return;
    }

    int fd = answerOpenFile(name);
    if (fd < 0) {
        if (transactionConclude(t) && answerCountError())
            auditRecordQueued(t.auditTicket, "E %d Open file \"%s\" failed", number, shownName);
        accessLogNoteOutcome('E', "Open file failed");  // interim hook
        sendString(t, "[No information available]");
        endTransaction(t);
        return;
    }

    answerPrepareTransfer(t.socket);
    int error = 0;
    int status = answer.binary ? answerTransferBinary(t, fd, &error) : answerTransferText(t, fd, &error);
    close(fd);
    // A halted transaction does nothing more, not even the erase.
    if (answer.erase && !answerHalted(t)) unlink(name);

    if (status < 0) {
        bool live = transactionConclude(t);
        if (live && answerCountError())
            auditRecordQueued(t.auditTicket, "E %d Send() from file \"%s\" failed, tcperrno=%d", number, shownName, error);
        if (live) sendString(t, "[Information may be missing]");
        endTransaction(t);
        return;
    }

    if (!answer.binary) {
        if (answerSendAll(t.socket, END_LINE, END_LINE_SIZE, &error) != 0) {
            if (transactionConclude(t) && answerCountError())
                auditRecordQueued(t.auditTicket, "E %d Send() '.' failed, tcperrno=%d", number, error);
            endTransaction(t);
            return;
        }
        answerCountSent(t, END_LINE_SIZE);
    }

    accessLogNoteOutcome('C', "");  // interim hook
    if (transactionConclude(t) && serverState.auditCompletions) {
        char seconds[16];
        auditRecordQueued(t.auditTicket, "C %d %s Sent file \"%s\"\n", number,
                    formatSeconds(seconds, static_cast<int32_t>(elapsedMs(t.startTick))), shownName);
    }
    endTransaction(t);
}

void serveString(Transaction &t, const char *text) {
    // The filter's text goes into the record as it was sent, line ends included.
    int sent = sendString(t, text);
    if (sent == 0) accessLogNoteOutcome('C', "");  // interim hook
    if (sent == 0 && transactionConclude(t) && serverState.auditCompletions) {
        char seconds[16];
        auditRecordQueued(t.auditTicket, "C %d %s Sent string \"%s\"\n", static_cast<int>(t.number),
                    formatSeconds(seconds, static_cast<int32_t>(elapsedMs(t.startTick))), text);
    }
    endTransaction(t);
}
