// Text and file answers. Their sends run outside the fence (a blocked send must
// not hold the lock the watchdog needs); what they count and record goes into
// the Outcome, for the transaction's one end. The fence: docs/design.md.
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
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "audit/audit.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "core/visible.h"
#include "net/connection.h"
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

// One send of what the socket takes now, waiting first when it is full (until
// it is writable or has failed, or WRITE_RETRY_MS have passed; a halt's
// shutdown wakes the wait). The bytes sent (more than 0), or -1 with *error
// set. more is MSG_MORE when further data of the answer follows at once, so
// that a small answer goes out whole.
ssize_t answerSendSome(const Transaction &t, const char *data, size_t length, int *error, int more) {
    for (;;) {
        ssize_t n = connectionSendSome(t.socket, t.tls, data, length, more);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (connectionWaitWritable(t.socket, t.tls, WRITE_RETRY_MS) == 0) continue;
        }
        *error = errno;
        return -1;
    }
}

// Sends all of data. 0, or -1 with *error set when a send failed, part way or not.
int answerSendAll(const Transaction &t, const char *data, size_t length, int *error, int more = 0) {
    while (length > 0) {
        ssize_t n = answerSendSome(t, data, length, error, more);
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

// Sends all of data, counting each piece as the socket takes it. 0, or -1 with
// *error set.
int answerSendCounted(Transaction &t, const char *data, size_t length, int *error, int more = 0) {
    while (length > 0) {
        ssize_t n = answerSendSome(t, data, length, error, more);
        if (n < 0) return -1;
        answerCountSent(t, static_cast<size_t>(n));
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

bool answerHalted(Transaction &t) {
    std::lock_guard<std::mutex> hold(t.fenceLock);
    return t.halted;
}

// The file being sent: its descriptor, and the bytes still to come when its size
// is known (regular files; 0 for those that show no size, many under /proc, which
// are read to their end).
struct AnswerFile {
    int fd = -1;
    bool sized = false;
    uint64_t left = 0;
};

// Fills buffer with up to size bytes of the file. Returns the bytes read; fewer
// than asked means the file has ended (a regular file's read comes short only at
// its end), so no read is spent finding the end. A read error ends the file like
// its end.
size_t answerReadBlock(AnswerFile &file, char *buffer, size_t size) {
    if (file.sized && file.left < size) size = static_cast<size_t>(file.left);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(file.fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (file.sized && got < size) {  // the file is shorter than its size said
            file.left = got;
            size = got;
        }
    }
    if (file.sized) file.left = got == size ? file.left - got : 0;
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

// Sends the file's bytes and, when the file ends with its last block, the end
// line with it in the same send. 0 when all were sent (*endSent tells whether the
// end line went too), -1 with *error when a send failed.
int answerTransferText(Transaction &t, AnswerFile &file, int *error, bool *endSent) {
    char block[BLOCK_SIZE + END_LINE_SIZE];
    bool over = false;
    *endSent = false;
    while (!over) {
        size_t length = answerReadBlock(file, block, BLOCK_SIZE);
        length = answerTextLength(block, length, &over);
        if (file.sized && file.left == 0) over = true;
        if (length == 0) break;
        if (over) {
            memcpy(block + length, END_LINE, END_LINE_SIZE);
            *endSent = true;
            return answerSendCounted(t, block, length + END_LINE_SIZE, error);
        }
        if (answerSendCounted(t, block, length, error, MSG_MORE) != 0) return -1;  // more follows
    }
    return 0;
}

// A binary file through a buffer, for files that cannot go straight to the socket.
int answerCopyBinary(Transaction &t, AnswerFile &file, int *error) {
    char block[BLOCK_SIZE];
    for (;;) {
        size_t length = answerReadBlock(file, block, BLOCK_SIZE);
        if (length == 0) return 0;
        if (answerSendCounted(t, block, length, error) != 0) return -1;
        if (length < BLOCK_SIZE || (file.sized && file.left == 0)) return 0;
    }
}

// A binary file goes unchanged: straight from the file to the socket where the
// file allows it. Some regular files do not (many under /proc, some network and
// user-space file systems): sendfile refuses them with EINVAL before sending
// anything, which is no failure of the client's connection, so they are copied
// from where sendfile stopped. A file of known size ends when that much is sent,
// without a call to find its end.
int answerTransferBinary(Transaction &t, AnswerFile &file, int *error) {
    off_t offset = 0;  // over TLS: where the next piece starts (a plain sendfile moves the file's position)
    for (;;) {
        if (file.sized && file.left == 0) return 0;
        size_t ask = file.sized && file.left < SENDFILE_REQUEST ? static_cast<size_t>(file.left) : SENDFILE_REQUEST;
        ssize_t n = connectionSendFile(t.socket, t.tls, file.fd, &offset, ask);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (connectionWaitWritable(t.socket, t.tls, WRITE_RETRY_MS) != 0) {
                    *error = errno;
                    return -1;
                }
                continue;
            }
            if (errno == EINVAL || errno == ENOSYS) {
                file.sized = false;  // copied to its end, whatever it holds
                return answerCopyBinary(t, file, error);
            }
            *error = errno;
            return -1;
        }
        if (n == 0) return 0;
        if (file.sized) file.left -= static_cast<uint64_t>(n);
        answerCountSent(t, static_cast<size_t>(n));
    }
}

// Opens a regular file for reading. Anything else (a folder, a FIFO, a device)
// is refused like a file that cannot be opened; O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer (it changes nothing for a regular file), and
// O_NOCTTY a terminal from becoming the server's controlling terminal. -1 when
// refused.
int answerOpenFile(const char *name, AnswerFile &file) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    file.fd = fd;
    file.sized = info.st_size > 0;
    file.left = file.sized ? static_cast<uint64_t>(info.st_size) : 0;
    return 0;
}

// The transaction's elapsed time as the C record gives it.
const char *answerSeconds(Transaction &t, char *out) {
    return formatSeconds(out, static_cast<int32_t>(elapsedMs(t.startTick)));
}

}  // namespace

int sendString(Transaction &t, const char *text, Outcome &outcome, int *sendErrno) {
    size_t length = strlen(text);
    int error = 0;
    int rc;
    // The text and the string end in one send when they fit a block.
    if (length + STRING_END_SIZE <= BLOCK_SIZE) {
        char whole[BLOCK_SIZE];
        memcpy(whole, text, length);
        memcpy(whole + length, STRING_END, STRING_END_SIZE);
        rc = answerSendAll(t, whole, length + STRING_END_SIZE, &error);
    } else {
        rc = answerSendAll(t, text, length, &error, MSG_MORE);
        if (rc == 0) {
            int ignored;
            answerSendAll(t, STRING_END, STRING_END_SIZE, &ignored);
        }
    }
    if (sendErrno != nullptr) *sendErrno = rc == 0 ? 0 : error;
    if (rc == 0) {
        answerCountSent(t, length + STRING_END_SIZE);
        outcome.bytesSent += length + STRING_END_SIZE;
        return 0;
    }
    ++outcome.errors;
    outcomeRecord(outcome, "E %d Send() string failed, tcperrno=%d", static_cast<int>(t.number), error);
    return rc;
}

void answerFilterFailure(Transaction &t, Outcome &outcome, const char *format, ...) {
    char text[FATAL_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    va_end(args);
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
    if (!serverState.keepServing) {
        TransactionFence fence(t);
        if (fence.live()) reportFatal("%s", text);
        return;
    }
    if (answerHalted(t)) return;
    // One Gopher error line for the client; the text itself is for the audit only.
    static const char ERROR_LINE[] = "3Sorry, this request could not be answered\t\terror.host\t1\r\n";
    int error = 0;
    if (answerSendAll(t, ERROR_LINE, sizeof ERROR_LINE - 1, &error) == 0) {
        answerCountSent(t, sizeof ERROR_LINE - 1);
        outcome.bytesSent += sizeof ERROR_LINE - 1;
    }
    ++outcome.errors;
    outcomeRecord(outcome, "E %d %s", static_cast<int>(t.number), text);
}

void serveFile(Transaction &t, char *rest, const char *selector, Outcome &outcome) {
    FileAnswer answer;
    char word[WORD_SIZE];
    if (fileAnswerParse(rest, answer, word) != 0) {
        // The fatal text is one line wherever it is shown.
        char shown[visibleSize(WORD_SIZE)];
        answerFilterFailure(t, outcome, "Filter returned invalid FILE option '%s'",
                            visibleCopy(shown, sizeof shown, word));
        return;
    }
    const char *name = answer.name;
    // The name is mostly the client's selector: records show it visibly.
    // With SELECTOR they name what was asked for, not the filter's own file.
    char shownName[AUDIT_LINE_LIMIT + 1];
    visibleCopy(shownName, sizeof shownName, answer.showSelector ? selector : name);
    const int number = static_cast<int>(t.number);

    AnswerFile file;
    if (fileNameReachesUp(name) || answerOpenFile(name, file) != 0) {
        ++outcome.errors;
        if (fileNameReachesUp(name))
            outcomeRecord(outcome, "E %d File \"%s\" has upwards reference", number, shownName);
        else
            outcomeRecord(outcome, "E %d Open file \"%s\" failed", number, shownName);
        sendString(t, "[No information available]", outcome);
        return;
    }

    int error = 0;
    bool endSent = false;
    uint32_t before = t.transactionBytes;
    int status = answer.binary ? answerTransferBinary(t, file, &error) : answerTransferText(t, file, &error, &endSent);
    close(file.fd);
    outcome.bytesSent += t.transactionBytes - before;
    // A halted transaction does nothing more, not even the erase.
    if (answer.erase && !answerHalted(t)) unlink(name);

    if (status < 0) {
        ++outcome.errors;
        outcomeRecord(outcome, "E %d Send() from file \"%s\" failed, tcperrno=%d", number, shownName, error);
        if (!answerHalted(t)) sendString(t, "[Information may be missing]", outcome);
        return;
    }

    if (!answer.binary && !endSent) {
        if (answerSendAll(t, END_LINE, END_LINE_SIZE, &error) != 0) {
            ++outcome.errors;
            outcomeRecord(outcome, "E %d Send() '.' failed, tcperrno=%d", number, error);
            return;
        }
        answerCountSent(t, END_LINE_SIZE);
        outcome.bytesSent += END_LINE_SIZE;
    }

    char seconds[16];
    outcome.completed = true;
    outcomeRecord(outcome, "C %d %s Sent file \"%s\"\n", number, answerSeconds(t, seconds), shownName);
}

void serveString(Transaction &t, const char *text, Outcome &outcome) {
    // The filter's text goes into the record as it was sent, line ends included.
    if (sendString(t, text, outcome) != 0) return;
    char seconds[16];
    outcome.completed = true;
    outcomeRecord(outcome, "C %d %s Sent string \"%s\"\n", static_cast<int>(t.number), answerSeconds(t, seconds),
                  text);
}
