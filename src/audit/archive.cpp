// The move of the audit file to the archive vlarch.<port>, and the Archive thread.
#include <cstdio>
#include <cstring>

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
    int fd = open(name, O_WRONLY | O_CREAT | O_DSYNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (*start = lseek(fd, 0, SEEK_END)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A move that fails keeps the audit file, which a later move copies whole: what
// this one appended is taken off again, so that the archive holds each record
// once and ends with a whole line.
void archiveCutBack(int archive, off_t start) {
    if (ftruncate(archive, start) == 0) fdatasync(archive);
}

// Opens the closed audit file for reading, keeping writers out while it is copied.
// -1 when there is none this run or it cannot be opened.
int archiveOpenAudit() {
    if (auditState.auditFileName[0] == '\0') return -1;
    int fd = open(auditState.auditFileName, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Appends everything in `source` to `archive`. False when a read or write fails;
// the archive may then hold part of the text.
bool archiveCopy(int source, int archive) {
    char block[AUDIT_COPY_BLOCK];
    for (;;) {
        ssize_t got = read(source, block, sizeof block);
        if (got == 0) return true;
        if (got < 0) return false;
        if (write(archive, block, static_cast<size_t>(got)) != got) return false;
        if (static_cast<size_t>(got) < sizeof block) return true;
    }
}

}  // namespace

int moveAuditToArchive() {
    if (serverState.quiescing) return -3;
    char archiveFileName[24];
    snprintf(archiveFileName, sizeof archiveFileName, "vlarch.%d", static_cast<int>(serverState.port));
    off_t archiveStart = 0;
    int archive = archiveOpen(archiveFileName, &archiveStart);
    if (archive < 0) return -1;

    // From here until the release no audit record can be written; records asked
    // for meanwhile wait and go to the fresh file.
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    bool wasOpen = auditState.auditOpen;
    if (wasOpen) wasOpen = auditCloseFile();
    auditState.auditOpen = false;

    int source = archiveOpenAudit();
    bool moved = source >= 0 && archiveCopy(source, archive);
    if (source >= 0) close(source);
    // An audit file that cannot be deleted stays, to be moved again: the move has
    // failed.
    if (moved && unlink(auditState.auditFileName) != 0) moved = false;
    if (!moved) archiveCutBack(archive, archiveStart);
    close(archive);

    // A fresh file after a move, the kept one after a failure; a failed open has
    // run the fatal path.
    if (wasOpen) openAudit();
    snprintf(auditState.lastAuditDate, sizeof auditState.lastAuditDate, "?");
    return moved ? 0 : -2;
}

void runArchive(void *) {
    serverState.archiveActive = true;
    if (serverState.diagMode) diagPrintf("Archive thread started\n");
    postToWindow(UM_CLIENT_DONE);
    int result = moveAuditToArchive();
    if (serverState.diagMode) diagPrintf("Archive thread ending\n");
    serverState.archiveActive = false;
    postToWindow(result == 0 ? UM_ARCHIVE_OK : UM_ARCHIVE_FAILED);
    postToWindow(UM_CLIENT_DONE);
}
