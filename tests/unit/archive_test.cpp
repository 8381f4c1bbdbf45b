// The move of the audit file to the archive, and the Archive thread's posts.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "audit_fixture.h"

using namespace auditfixture;

namespace {

const char *const AUDIT = "vlaudit.70";
const char *const ARCHIVE = "vlarch.70";
const char *const NEW_AUDIT = "081500 D 0 20240131 New audit";

// Bytes of every value, so that a copy that drops, adds or reorders any shows.
std::string patternText(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return text;
}

// An audit file with the given content, opened as the Run thread opens it.
void openAuditWith(const std::string &content) {
    writeFile(AUDIT, content);
    ASSERT_EQ(openAudit(), 0);
}

// Waits at most ten seconds for `done`.
template <typename Done>
bool waitFor(Done done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

}  // namespace

TEST_F(AuditFixture, MoveAppendsTheWholeFileAndStartsAFreshOne) {
    struct Case {
        size_t size;
        bool archiveExists;
    } cases[] = {{5000, true}, {4096, true}, {2048, false}, {0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        auditResetForTest();
        unlink(ARCHIVE);
        std::string earlier = c.archiveExists ? "earlier move\r\n" : "";
        if (c.archiveExists) writeFile(ARCHIVE, earlier);
        std::string content = patternText(c.size);
        openAuditWith(content);

        EXPECT_EQ(moveAuditToArchive(), 0);
        EXPECT_EQ(readFile(ARCHIVE), earlier + content);
        EXPECT_EQ(readFile(AUDIT), "");  // fresh, open again
        ASSERT_EQ(auditRecord("A %d %s", 0, "10.0.0.1"), 0);
        EXPECT_EQ(splitLines(readFile(AUDIT)),
                  (std::vector<std::string>{NEW_AUDIT, "081500 A 0 10.0.0.1"}));
    }
}

TEST_F(AuditFixture, MoveWithoutAnAuditFileThisRunFails) {
    std::vector<std::pair<uint32_t, bool>> seen;  // message, archiveActive when posted
    static std::vector<std::pair<uint32_t, bool>> *sink;
    sink = &seen;
    setWindowPoster([](uint32_t message, uintptr_t, uintptr_t) {
        if (message == UM_CLIENTS_CHANGED) clientsChangedTaken();  // a window that takes it at once
        sink->push_back({message, serverState.archiveActive.load()});
    });

    runArchive(nullptr);
    EXPECT_TRUE(fileExists(ARCHIVE));
    EXPECT_EQ(readFile(ARCHIVE), "");
    EXPECT_FALSE(fileExists(AUDIT));
    std::vector<std::pair<uint32_t, bool>> failed = {
        {UM_CLIENTS_CHANGED, true}, {UM_ARCHIVE_FAILED, false}, {UM_CLIENTS_CHANGED, false}};
    EXPECT_EQ(seen, failed);
    EXPECT_EQ(moveAuditToArchive(), -2);

    seen.clear();
    openAuditWith("081500 A 1 10.0.0.1\r\n");
    runArchive(nullptr);
    std::vector<std::pair<uint32_t, bool>> moved = {
        {UM_CLIENTS_CHANGED, true}, {UM_ARCHIVE_OK, false}, {UM_CLIENTS_CHANGED, false}};
    EXPECT_EQ(seen, moved);
    EXPECT_EQ(readFile(ARCHIVE), "081500 A 1 10.0.0.1\r\n");
}

TEST_F(AuditFixture, MoveRefusedLeavesBothFilesAlone) {
    writeFile(ARCHIVE, "archived\r\n");
    openAuditWith("081500 A 1 10.0.0.1\r\n");

    // Another move holds the archive: this one fails at once.
    int other = open(ARCHIVE, O_WRONLY);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(moveAuditToArchive(), -1);
    close(other);

    serverState.quiescing = true;
    EXPECT_EQ(moveAuditToArchive(), -3);

    // The audit file stayed open and nothing marks a new audit.
    ASSERT_EQ(auditRecord("A %d %s", 2, "10.0.0.2"), 0);
    EXPECT_EQ(readFile(AUDIT), "081500 A 1 10.0.0.1\r\n081500 D 0 20240131 ----- Vellaro 1.00 -----\r\n"
                               "081500 A 2 10.0.0.2\r\n");
    EXPECT_EQ(readFile(ARCHIVE), "archived\r\n");
}

// A copy that fails takes its part off the archive again and keeps the records
// in the taken file, while the fresh audit file goes on; the next move copies
// the taken file first, then the audit file of its own time: every record once,
// in order.
TEST_F(AuditFixture, FailedCopyKeepsTheRecordsForTheNextMove) {
    const std::string earlier = "earlier move\r\n";
    writeFile(ARCHIVE, earlier);
    std::string content = patternText(5000);
    openAuditWith(content);
    int result;
    {
        FileSizeLimit limit(3000);  // the archive takes part of the text only
        result = moveAuditToArchive();
    }

    EXPECT_EQ(result, -2);
    EXPECT_EQ(readFile(ARCHIVE), earlier);
    EXPECT_EQ(readFile("vlaudit.70.moving"), content);
    ASSERT_EQ(auditRecord("A %d %s", 0, "10.0.0.1"), 0);  // the fresh file
    std::string fresh = std::string(NEW_AUDIT) + "\r\n081500 A 0 10.0.0.1\r\n";
    EXPECT_EQ(readFile(AUDIT), fresh);

    EXPECT_EQ(moveAuditToArchive(), 0);
    EXPECT_EQ(readFile(ARCHIVE), earlier + content + fresh);
    EXPECT_FALSE(fileExists("vlaudit.70.moving"));
    EXPECT_EQ(readFile(AUDIT), "");
}

class ArchiveModes : public AuditModes {};

TEST_P(ArchiveModes, RecordsDuringAMoveGoToTheFreshFile) {
    // Large enough that the copy takes many write-through writes while records wait.
    std::string content = patternText(400 * 1024);
    for (char &ch : content)
        if (ch == '\r' || ch == '\n') ch = '.';
    content += "\r\n";
    openAuditWith(content);

    constexpr int WRITERS = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < WRITERS; ++t) {
        writers.emplace_back([&, t] {
            for (int r = 0; r < 100000 && !stop; ++r) {
                ASSERT_EQ(auditRecord("S %d %d", t, r), 0);
                ++written;
            }
        });
    }
    bool started = waitFor([&] { return written >= 40; });
    int result = started ? moveAuditToArchive() : 99;
    int afterMove = written;
    waitFor([&] { return written >= afterMove + 40; });
    stop = true;
    for (std::thread &w : writers) w.join();
    ASSERT_EQ(result, 0);

    std::string archive = readFile(ARCHIVE);
    ASSERT_EQ(archive.compare(0, content.size(), content), 0);
    std::vector<std::string> archived = splitLines(archive.substr(content.size()));
    std::vector<std::string> fresh = splitLines(readFile(AUDIT));
    ASSERT_FALSE(archived.empty());
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(archived[0], "081500 D 0 20240131 ----- Vellaro 1.00 -----");
    EXPECT_EQ(fresh[0], NEW_AUDIT);

    // Each writer's records: a first run in the archive, the rest in the fresh file,
    // every one exactly once and in order.
    std::regex shape("081500 S ([0-9]) ([0-9]+)");
    std::map<int, int> next;
    size_t total = 0;
    for (const std::vector<std::string> *part : {&archived, &fresh}) {
        for (size_t i = 1; i < part->size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match((*part)[i], m, shape)) << (*part)[i];
            EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++);
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(written.load()));
    EXPECT_GT(archived.size(), 1u);
    EXPECT_GT(fresh.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Archive, ArchiveModes, ::testing::Values(AUDIT_WRITE_EACH, AUDIT_WRITE_GROUPED),
                         modeName);
