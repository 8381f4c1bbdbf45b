// The move of the audit file to the archive vlarch.<port>, and the Archive thread.
//
// The move takes the audit file out of the writers' way first: under auditLock
// it is renamed to vlaudit.<port>.moving and a fresh audit file takes its place,
// which is quick. The renamed file is then copied to the archive with no lock
// held, in large writes and one fdatasync at the end, while records go on to the
// fresh file. A copy that fails takes its part off the archive again and leaves
// the renamed file where it is: the next move copies it first, before the audit
// file of its own time, so that every record reaches the archive once, in order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "audit/audit.h"
#include "core/diag.h"
#include "core/post.h"
#include "core/state.h"

namespace {

// Opens the archive for appending, for this move alone: a second move that starts
// meanwhile fails to take the lock at once instead of waiting. -1 when it cannot;
// otherwise *start is where this move's text begins.
int archiveOpen(const char *name, off_t *start) {
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (*start = lseek(fd, 0, SEEK_END)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Appends the whole of the file `name` to the archive at `start` and makes it
// durable, then deletes the file. True when done; otherwise the archive is cut
// back to `start` and the file kept, to be copied whole by a later move.
bool archiveAppendFile(const char *name, int archive, off_t start) {
    int source = open(name, O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    std::unique_ptr<char[]> block(new (std::nothrow) char[AUDIT_COPY_BLOCK]);
    bool ok = block != nullptr;
    while (ok) {
        ssize_t got = read(source, block.get(), AUDIT_COPY_BLOCK);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t put = write(archive, block.get() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            ok = put > 0;
            done += put > 0 ? put : 0;
        }
    }
    close(source);
    ok = ok && fdatasync(archive) == 0 && unlink(name) == 0;
    if (!ok && ftruncate(archive, start) == 0) fdatasync(archive);
    return ok;
}

bool fileThere(const char *name) { return access(name, F_OK) == 0; }

}  // namespace

int moveAuditToArchive() {
    if (serverState.quiescing) return -3;
    char archiveFileName[24], takenName[40];
    snprintf(archiveFileName, sizeof archiveFileName, "vlarch.%d", static_cast<int>(serverState.port));
    snprintf(takenName, sizeof takenName, "vlaudit.%d.moving", static_cast<int>(serverState.port));
    off_t archiveStart = 0;
    int archive = archiveOpen(archiveFileName, &archiveStart);
    if (archive < 0) return -1;

    // What an earlier move could not copy goes first: its records are older.
    bool moved = !fileThere(takenName) || archiveAppendFile(takenName, archive, archiveStart);
    if (moved) {
        moved = auditTakeFile(takenName) == 0;
        off_t start = lseek(archive, 0, SEEK_END);
        moved = moved && start >= 0 && archiveAppendFile(takenName, archive, start);
    } else {
        // The audit file stays in use; its next record still marks the attempt.
        std::lock_guard<std::recursive_mutex> hold(auditLock);
        snprintf(auditState.lastAuditDate, sizeof auditState.lastAuditDate, "?");
    }
    close(archive);
    return moved ? 0 : -2;
}

void runArchive(void *) {
    serverState.archiveActive = true;
    if (serverState.diagMode) diagPrintf("Archive thread started\n");
    postToWindow(UM_CLIENTS_CHANGED);
    int result = moveAuditToArchive();
    if (serverState.diagMode) diagPrintf("Archive thread ending\n");
    serverState.archiveActive = false;
    postToWindow(result == 0 ? UM_ARCHIVE_OK : UM_ARCHIVE_FAILED);
    postToWindow(UM_CLIENTS_CHANGED);
}
