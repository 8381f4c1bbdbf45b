// The audit file: its lines, day records, open and write failures, and concurrent
// writers, for both ways of writing (one write per line, grouped writes).
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audit_fixture.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/hold_check.h"
#include "diag_reader.h"

using namespace auditfixture;

namespace {

const char *const AUDIT = "vlaudit.70";

// Starts `count` threads that run body(index) at the same moment.
template <typename Body>
void runTogether(int count, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < count) std::this_thread::yield();
            body(i);
        });
    }
    for (std::thread &t : threads) t.join();
}

off_t fileSize(const char *name) {
    struct stat st;
    return stat(name, &st) == 0 ? st.st_size : -1;
}

size_t countOf(const std::vector<uint32_t> &messages, uint32_t message) {
    size_t n = 0;
    for (uint32_t m : messages) n += m == message;
    return n;
}

}  // namespace

TEST_P(AuditModes, LinesAsCallersProduceThem) {
    serverState.port = 70;
    ASSERT_EQ(openAudit(), 0);
    std::string longText(400, 'x');
    // 361 characters, then a line feed that the cut leaves last, then more text.
    std::string feedAtCut = std::string(350, 'y') + "\nzzz";

    EXPECT_EQ(auditRecord("P %d %s %s", 0, "127.0.0.1", "70"), 0);
    EXPECT_EQ(auditRecord("A %d %s", 1, "127.0.0.1"), 0);
    EXPECT_EQ(auditRecord("C %d %s Sent file \"%s\"\n", 1, "0.05", "about.txt"), 0);
    EXPECT_EQ(auditRecord("S %d %s", 2, "one\r\ntwo\nthree\tfour"), 0);
    EXPECT_EQ(auditRecord("I %d Peak clients %li", 2, 3L), 0);
    EXPECT_EQ(auditRecord("I %d Close%s", 2, " [One error]"), 0);
    EXPECT_EQ(auditRecord("F %d %s", 2, "Could not Bind: port already in use"), 0);
    EXPECT_EQ(auditRecord("S %d %s", 3, longText.c_str()), 0);
    EXPECT_EQ(auditRecord("S %d %s", 4, feedAtCut.c_str()), 0);

    std::string expected =
        "081500 D 0 20240131 ----- Vellaro 1.00 -----\r\n"
        "081500 P 0 127.0.0.1 70\r\n"
        "081500 A 1 127.0.0.1\r\n"
        "081500 C 1 0.05 Sent file \"about.txt\"\r\n"
        "081500 S 2 one\r\ntwo\nthree\tfour\r\n"
        "081500 I 2 Peak clients 3\r\n"
        "081500 I 2 Close [One error]\r\n"
        "081500 F 2 Could not Bind: port already in use\r\n";
    std::string cut = "081500 S 3 " + longText;
    cut.resize(362);
    expected += cut + "\r\n";
    expected += "081500 S 4 " + std::string(350, 'y') + "\r\n";
    EXPECT_EQ(readFile(AUDIT), expected);
    EXPECT_EQ(cut.size(), 362u);
}

TEST_P(AuditModes, DayRecordOnceAtMidnight) {
    serverState.transactionCount = 7;
    clockNow = localTime(2024, 1, 31, 23, 59, 59);
    ASSERT_EQ(openAudit(), 0);
    auditRecord("A %d %s", 7, "10.0.0.1");
    clockNow = localTime(2024, 2, 1, 0, 0, 1);
    auditRecord("A %d %s", 7, "10.0.0.2");
    auditRecord("A %d %s", 7, "10.0.0.3");
    std::vector<std::string> expected = {
        "235959 D 7 20240131 ----- Vellaro 1.00 -----", "235959 A 7 10.0.0.1",
        "000001 D 7 20240201 New day", "000001 A 7 10.0.0.2", "000001 A 7 10.0.0.3"};
    EXPECT_EQ(splitLines(readFile(AUDIT)), expected);
}

TEST_P(AuditModes, NothingWrittenWhileClosed) {
    EXPECT_EQ(auditRecord("A %d %s", 1, "10.0.0.1"), 0);
    EXPECT_FALSE(fileExists(AUDIT));  // never opened: no file at all

    ASSERT_EQ(openAudit(), 0);
    ASSERT_EQ(auditRecord("A %d %s", 1, "10.0.0.1"), 0);
    EXPECT_EQ(closeAudit(), 0);
    EXPECT_EQ(closeAudit(), 0);
    std::string before = readFile(AUDIT);
    EXPECT_EQ(auditRecord("A %d %s", 2, "10.0.0.2"), 0);
    EXPECT_EQ(readFile(AUDIT), before);
    EXPECT_EQ(splitLines(before).size(), 2u);
}

TEST_P(AuditModes, FailedWriteGoesToTheFatalPathAndEndsTheFile) {
    struct Case {
        off_t room;  // bytes the file may still grow by
        int rc;
        bool dayLine;  // the run's first record: its day line meets the limit
    } cases[] = {{0, EFBIG, false}, {10, 0, false}, {0, EFBIG, true}};  // refused, short, day line refused
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.room << (c.dayLine ? " day line" : ""));
        stateResetForTest();
        auditResetForTest();
        auditSetWriteMode(GetParam());
        unlink(AUDIT);
        {
            std::lock_guard<std::mutex> hold(postLock);
            posts.clear();
        }
        ASSERT_EQ(openAudit(), 0);
        if (!c.dayLine) ASSERT_EQ(auditRecord("A %d %s", 1, "10.0.0.1"), 0);
        off_t size = fileSize(AUDIT);
        int result;
        {
            FileSizeLimit limit(size + c.room);
            result = auditRecord("S %d %s", 1, std::string(40, 's').c_str());
        }
        EXPECT_EQ(result, -1);
        char message[80];
        snprintf(message, sizeof message, "Unable to write audit file 'vlaudit.70' [rc=%d]", c.rc);
        EXPECT_STREQ(fatalText, message);
        EXPECT_TRUE(serverState.quiescing);
        EXPECT_EQ(postedMessages(), std::vector<uint32_t>{UM_FATAL});
        // A short write leaves no part of its line; neither the fatal path's own
        // records nor any later record reach the file.
        EXPECT_EQ(fileSize(AUDIT), size);
        EXPECT_EQ(auditRecord("A %d %s", 2, "10.0.0.2"), 0);
        EXPECT_EQ(fileSize(AUDIT), size);
    }
}

TEST_P(AuditModes, ConcurrentFailureReportsOnce) {
    ASSERT_EQ(openAudit(), 0);
    ASSERT_EQ(auditRecord("A %d %s", 1, "10.0.0.1"), 0);
    off_t size = fileSize(AUDIT);
    // A record whose caller saw the file still open fails with the write; one that
    // came after the failure finds the file closed and is dropped.
    std::atomic<int> failed{0}, dropped{0};
    {
        FileSizeLimit limit(size);
        runTogether(8, [&](int i) {
            int rc = auditRecord("S %d %s", i, "lost");
            if (rc == -1) ++failed;
            if (rc == 0) ++dropped;
        });
    }
    EXPECT_GE(failed.load(), 1);
    EXPECT_EQ(failed + dropped, 8);
    EXPECT_EQ(countOf(postedMessages(), UM_FATAL), 1u);
    EXPECT_EQ(fileSize(AUDIT), size);
}

TEST_P(AuditModes, ConcurrentWritersNeverMixLines) {
    ASSERT_EQ(openAudit(), 0);
    constexpr int THREADS = 8, RECORDS = 40;
    std::atomic<int> nonZero{0};
    runTogether(THREADS, [&](int t) {
        std::string body(50 + 20 * t, static_cast<char>('a' + t));
        for (int r = 0; r < RECORDS; ++r)
            if (auditRecord("S %d %d %s", t, r, body.c_str()) != 0) ++nonZero;
    });
    EXPECT_EQ(nonZero.load(), 0);

    std::vector<std::string> lines = splitLines(readFile(AUDIT));
    ASSERT_EQ(lines.size(), 1u + THREADS * RECORDS);
    EXPECT_EQ(lines[0], "081500 D 0 20240131 ----- Vellaro 1.00 -----");
    std::regex shape("081500 S ([0-9]) ([0-9]+) ([a-z]+)");
    std::vector<int> next(THREADS, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's records in its own order
        EXPECT_EQ(m[3].str(), std::string(50 + 20 * t, static_cast<char>('a' + t)));
    }
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], RECORDS);
}

// The server's pattern: one thread composes each transaction's A record without
// waiting and hands the ticket on; the transaction's thread waits for it before
// anything else, then composes its C record without waiting, and waits for that
// (in no hurry) only before it takes the next transaction. Every A record is on disk when its
// wait returns, and the file holds each transaction's A before its C, the A
// records in the order they were composed.
TEST_P(AuditModes, QueuedRecordsKeepTheirOrderAndAreOnDiskWhenWaitedFor) {
    ASSERT_EQ(openAudit(), 0);
    constexpr int TRANSACTIONS = 200, WORKERS = 6;
    std::mutex lock;
    std::condition_variable handed;
    std::deque<std::pair<int, AuditTicket>> work;  // under lock
    bool acceptsDone = false;                      // under lock
    std::atomic<int> notOnDisk{0}, failed{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&] {
            AuditTicket latest = 0;
            for (;;) {
                std::pair<int, AuditTicket> job;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    handed.wait(hold, [&] { return !work.empty() || acceptsDone; });
                    if (work.empty()) break;
                    job = work.front();
                    work.pop_front();
                }
                if (auditWait(latest) != 0) ++failed;  // the previous transaction's records
                latest = job.second;
                if (auditWait(latest) != 0) ++failed;
                std::string accept = "081500 A " + std::to_string(job.first) + " 10.0.0.1\r\n";
                if (readFile(AUDIT).find(accept) == std::string::npos) ++notOnDisk;
                auditRecordQueued(latest, "C %d 0.00 Sent file \"%d.txt\"\n", job.first, job.first);
            }
            if (auditWait(latest) != 0) ++failed;
        });
    }
    for (int n = 1; n <= TRANSACTIONS; ++n) {
        AuditTicket ticket = 0;
        auditRecordQueued(ticket, "A %d %s", n, "10.0.0.1");
        ASSERT_NE(ticket, 0u);
        {
            std::lock_guard<std::mutex> hold(lock);
            work.push_back({n, ticket});
        }
        handed.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        acceptsDone = true;
    }
    handed.notify_all();
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(notOnDisk.load(), 0);
    EXPECT_EQ(failed.load(), 0);

    std::vector<std::string> lines = splitLines(readFile(AUDIT));
    ASSERT_EQ(lines.size(), 1u + 2 * TRANSACTIONS);
    EXPECT_EQ(lines[0], "081500 D 0 20240131 ----- Vellaro 1.00 -----");
    std::regex shape("081500 ([AC]) ([0-9]+) .*");
    std::vector<int> seenA(TRANSACTIONS + 1, 0), seenC(TRANSACTIONS + 1, 0);
    int lastAccept = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
        int n = std::stoi(m[2]);
        ASSERT_TRUE(n >= 1 && n <= TRANSACTIONS) << lines[i];
        if (m[1] == "A") {
            EXPECT_EQ(n, lastAccept + 1) << lines[i];
            lastAccept = n;
            ++seenA[n];
        } else {
            EXPECT_EQ(seenA[n], 1) << "C before its A: " << lines[i];
            EXPECT_EQ(lines[i], "081500 C " + std::to_string(n) + " 0.00 Sent file \"" + std::to_string(n) + ".txt\"");
            ++seenC[n];
        }
    }
    for (int n = 1; n <= TRANSACTIONS; ++n) EXPECT_EQ(seenC[n], 1) << n;
}

// When the disk refuses a batch, part way or wholly, every record of that batch
// and of every later one fails and none of them is in the file; every record
// whose wait succeeded is; and the file still ends with a whole line. Half the
// writers wait in a hurry, half without.
TEST_P(AuditModes, FailedBatchFailsEveryRecordInItAndLeavesWholeLines) {
    ASSERT_EQ(openAudit(), 0);
    ASSERT_EQ(auditRecord("P %d %s %s", 0, "10.0.0.5", "70"), 0);
    constexpr int THREADS = 8, RECORDS = 60;
    enum Fate { DROPPED, WRITTEN, FAILED };
    std::vector<std::vector<Fate>> fates(THREADS, std::vector<Fate>(RECORDS));
    auto text = [](int t, int r) {
        return "081500 S " + std::to_string(t) + " record-" + std::to_string(r) + "-" + std::string(20 + t, 'x');
    };
    {
        FileSizeLimit limit(fileSize(AUDIT) + 3000);
        runTogether(THREADS, [&](int t) {
            for (int r = 0; r < RECORDS; ++r) {
                AuditTicket ticket = 0;
                auditRecordQueued(ticket, "S %d record-%d-%s", t, r, std::string(20 + t, 'x').c_str());
                if (ticket == 0)
                    fates[t][r] = DROPPED;  // composed after the failure: the file was closed
                else
                    fates[t][r] = auditWait(ticket) == 0 ? WRITTEN : FAILED;
            }
        });
    }
    std::string content = readFile(AUDIT);
    ASSERT_GE(content.size(), 2u);
    EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    std::vector<std::string> lines = splitLines(content);
    std::set<std::string> inFile(lines.begin() + 2, lines.end());  // after the day and P lines
    EXPECT_EQ(inFile.size(), lines.size() - 2);
    int failed = 0;
    size_t written = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int r = 0; r < RECORDS; ++r) {
            SCOPED_TRACE(text(t, r));
            EXPECT_EQ(inFile.count(text(t, r)), fates[t][r] == WRITTEN ? 1u : 0u);
            failed += fates[t][r] == FAILED;
            written += fates[t][r] == WRITTEN;
        }
    EXPECT_GE(failed, 1);
    EXPECT_EQ(written, inFile.size());
    EXPECT_EQ(countOf(postedMessages(), UM_FATAL), 1u);
    EXPECT_FALSE(auditState.auditOpen);
}

INSTANTIATE_TEST_SUITE_P(Audit, AuditModes, ::testing::Values(AUDIT_WRITE_EACH, AUDIT_WRITE_GROUPED),
                         modeName);

TEST_F(AuditFixture, OpenFailureIsFatal) {
    struct Case {
        const char *what;
        int rc;
    } cases[] = {{"a folder in the way", EISDIR}, {"another writer holds the file", EWOULDBLOCK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stateResetForTest();
        auditResetForTest();
        std::filesystem::remove_all(AUDIT);
        int holder = -1;
        if (c.rc == EISDIR) {
            ASSERT_EQ(mkdir(AUDIT, 0755), 0);
        } else {
            holder = open(AUDIT, O_WRONLY | O_CREAT, 0644);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_EQ(openAudit(), 1);
        char message[80];
        snprintf(message, sizeof message, "Unable to open audit file 'vlaudit.70' [rc=%d]", c.rc);
        EXPECT_STREQ(fatalText, message);
        EXPECT_TRUE(serverState.quiescing);
        EXPECT_EQ(auditRecord("A %d %s", 1, "10.0.0.1"), 0);
        if (holder >= 0) {
            EXPECT_EQ(fileSize(AUDIT), 0);
            close(holder);
        }
    }
}

TEST_F(AuditFixture, OthersMayReadButNotWrite) {
    ASSERT_EQ(openAudit(), 0);
    ASSERT_EQ(auditRecord("A %d %s", 1, "10.0.0.1"), 0);
    int other = open(AUDIT, O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // what a second server's open would take
    char text[64] = {};
    EXPECT_GT(read(other, text, sizeof text - 1), 0);
    EXPECT_EQ(strncmp(text, "081500 D 0 ", 11), 0);
    close(other);
}

TEST_F(AuditFixture, TraceAndDiagEchoEveryLine) {
    struct Case {
        bool diag, trace;
        std::vector<std::string> lines;
    } cases[] = {
        {false, true, {"=> D 0 20240131 ----- Vellaro 1.00 -----", "=> A 1 10.0.0.1"}},
        {true, false,
         {"Audit file opened", "=> D 0 20240131 ----- Vellaro 1.00 -----", "=> A 1 10.0.0.1",
          "Archive thread started", "Audit file opened", "Archive thread ending", "=> D 0 20240131 New audit", "=> A 2 10.0.0.2"}},
        {false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.diag ? "diag" : c.trace ? "trace" : "neither");
        stateResetForTest();
        auditResetForTest();
        unlink(AUDIT);
        diagForgetLinesForTest();
        DiagReader reader;
        ASSERT_TRUE(reader.ok());
        diagSetQueueNameForTest(reader.name().c_str());
        serverState.diagMode = c.diag;
        serverState.traceMode = c.trace;
        ASSERT_EQ(openAudit(), 0);
        auditRecord("A %d %s", 1, "10.0.0.1");
        if (c.diag) {
            runArchive(nullptr);
            auditRecord("A %d %s", 2, "10.0.0.2");
        }
        diagPrintf("--end--\n");
        ASSERT_TRUE(reader.waitForLine("--end--"));
        std::vector<std::string> got = reader.texts();
        got.pop_back();
        EXPECT_EQ(got, c.lines);
        diagSetQueueNameForTest(nullptr);
    }
    diagForgetLinesForTest();
}

// A file emptied from outside (`: > vlaudit.70`, a rotation by copy and
// truncate) and then a write that fails part way: the cut-back takes off only
// what that write added, so the file holds no NUL padding up to its old length.
// Once with the file size limit cutting the write short, and, as root, on a
// small tmpfs that fills up.
TEST_F(AuditFixture, EmptiedFromOutsideThenAFailedWriteLeavesNoPadding) {
    struct Case {
        const char *what;
        bool fullDisk;
    } cases[] = {{"size limit", false}, {"full tmpfs", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stateResetForTest();
        auditResetForTest();
        std::string mountPoint;
        if (c.fullDisk) {
            if (geteuid() != 0) continue;
            mountPoint = workDir + "/small";
            ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
            if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) continue;  // no privilege here
            ASSERT_EQ(chdir(mountPoint.c_str()), 0);
        }
        ASSERT_EQ(openAudit(), 0);
        std::string body(300, 'r');
        for (int r = 0; r < 40; ++r) ASSERT_EQ(auditRecord("S %d %s", r, body.c_str()), 0);
        ASSERT_EQ(truncate(AUDIT, 0), 0);
        int result = 0;
        if (c.fullDisk) {
            std::string filler(64 * 1024, 'f');  // everything left, less than one record
            int fd = open("filler", O_WRONLY | O_CREAT, 0644);
            ssize_t put = write(fd, filler.data(), filler.size());
            (void)put;
            close(fd);
            for (int r = 0; r < 400 && result == 0; ++r) result = auditRecord("S %d %s", r, body.c_str());
        } else {
            FileSizeLimit limit(500);  // the second record after the emptying is cut short
            for (int r = 0; r < 3 && result == 0; ++r) result = auditRecord("S %d %s", r, body.c_str());
        }
        EXPECT_EQ(result, -1);
        std::string content = readFile(AUDIT);
        EXPECT_EQ(content.find('\0'), std::string::npos);
        EXPECT_LT(content.size(), 1000u);
        if (!content.empty()) EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
        if (c.fullDisk) {
            auditResetForTest();
            ASSERT_EQ(chdir(workDir.c_str()), 0);
            umount(mountPoint.c_str());
        }
    }
}

// After the file is moved away from outside, a reopen starts a new file of the
// same name with a day record; a reopen while the name still leads to the open
// file changes nothing.
TEST_F(AuditFixture, ReopenFollowsAMoveFromOutside) {
    ASSERT_EQ(openAudit(), 0);
    ASSERT_EQ(auditRecord("A %d %s", 1, "10.0.0.1"), 0);
    ASSERT_EQ(auditReopen(), 0);
    ASSERT_EQ(auditRecord("A %d %s", 2, "10.0.0.2"), 0);
    ASSERT_EQ(rename(AUDIT, "rotated"), 0);
    ASSERT_EQ(auditReopen(), 0);
    ASSERT_EQ(auditRecord("A %d %s", 3, "10.0.0.3"), 0);
    EXPECT_EQ(splitLines(readFile("rotated")),
              (std::vector<std::string>{"081500 D 0 20240131 ----- Vellaro 1.00 -----", "081500 A 1 10.0.0.1",
                                        "081500 A 2 10.0.0.2"}));
    EXPECT_EQ(splitLines(readFile(AUDIT)),
              (std::vector<std::string>{"081500 D 0 20240131 New audit", "081500 A 3 10.0.0.3"}));
}

#ifdef VELLARO_HOLD_CHECK
// Builds with the hold check report a lock held past its limit on the diagnostic
// channel, naming the lock; a short hold says nothing.
TEST_F(AuditFixture, LongLockHoldIsReported) {
    diagForgetLinesForTest();
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());
    { LockHoldCheck quick("quickLock"); }
    {
        LockHoldCheck slow("slowLock");
        std::this_thread::sleep_for(std::chrono::nanoseconds(HOLD_CHECK_LIMIT_NS + 5'000'000));
    }
    diagPrintf("--end--\n");
    ASSERT_TRUE(reader.waitForLine("--end--"));
    std::vector<std::string> got = reader.texts();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("Long hold: slowLock held ", 0), 0u) << got[0];
    diagSetQueueNameForTest(nullptr);
    diagForgetLinesForTest();
}
#endif
