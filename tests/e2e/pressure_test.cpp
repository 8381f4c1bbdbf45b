// The real program short of descriptors and of disk space: it holds clients back
// instead of failing them, goes on once descriptors are back, and a full disk
// stops it with an audit file of whole lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "diag_reader.h"
#include "process_tree.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

const char *const HELLO_FILTER = "parse arg . . number .\nreturn 'STRING hello' number\n";

// How often stderr holds the text.
size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The lowest descriptor number the process has free.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> used;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stoi(entry.path().filename().string()));
    int n = 0;
    while (used.count(n) != 0) ++n;
    return n;
}

bool setDescriptorLimit(pid_t pid, rlim_t soft) {
    struct rlimit limit = {soft, 1000};
    return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// Descriptor limit 100, client limit 200: the server serves only as many clients
// at once as their descriptors fit. 150 idle connections take no client slot:
// those the waiting bounds hold wait, the others are closed with their records,
// and a client with a request is served at once.
TEST(ServePressure, DescriptorLimitHoldsClientsBackUntilSlotsFree) {
    TempDir dir;
    ServerProcess server(dir);
    server.settings.maxClients = 200;
    server.limits = {{RLIMIT_NOFILE, 100, 100}};
    ASSERT_TRUE(server.writeFilter(HELLO_FILTER));
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.waitForErrors("fewer than the client limit of 200")) << server.errors();

    std::vector<int> idle;
    for (int i = 0; i < 150; ++i) {
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    ASSERT_TRUE(server.waitForAudit(" A 150 ", 10s)) << server.auditText();
    EXPECT_EQ(gopherFetch(server.port(), "\r\n", 5s), "hello 151\r\n.\r\n");
    for (int fd : idle) close(fd);
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "hello 152\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);

    EXPECT_TRUE(server.auditRecords('F').empty()) << server.auditText();
    EXPECT_EQ(server.auditRecords('A').size(), 152u);
    EXPECT_EQ(server.auditRecords('C').size() + server.auditRecords('E').size(), 152u);
    EXPECT_GT(occurrences(server.auditText(), "waiting for their request line"), 0u);
}

// The soft limit of the process, from /proc/<pid>/limits; 0 when unreadable.
unsigned long softDescriptorLimit(pid_t pid) {
    std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits");
    size_t at = limits.find("Max open files");
    if (at == std::string::npos) return 0;
    return std::stoul(limits.substr(at + 14));
}

// Room below the hard limit: the soft limit is raised to it, and 150 idle
// clients are all taken at once. The filter workers keep the usual 1,024 (the
// interpreter closes every descriptor below the limit before each command).
TEST(ServePressure, SoftDescriptorLimitIsRaisedToTheHardLimit) {
    TempDir dir;
    ServerProcess server(dir);
    server.settings.maxClients = 200;
    server.limits = {{RLIMIT_NOFILE, 100, 5000}};
    ASSERT_TRUE(server.writeFilter(HELLO_FILTER));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(softDescriptorLimit(server.pid()), 5000u);
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "hello 1\r\n.\r\n");
    size_t workers = 0;
    for (pid_t p : descendantProcesses(server.pid())) {
        if (commandLine(p).find("vlworker --serve") == std::string::npos) continue;
        ++workers;
        EXPECT_EQ(softDescriptorLimit(p), 1024u);
    }
    EXPECT_GT(workers, 0u);
    std::vector<int> idle;
    for (int i = 0; i < 150; ++i) idle.push_back(connectTo(server.port()));
    EXPECT_TRUE(server.waitForAudit(" A 151 ")) << server.errors();
    for (int fd : idle) close(fd);
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "hello 152\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors().find("Descriptor limit"), std::string::npos) << server.errors();
}

// Sends a request on a connected socket and reads the answer to the close.
std::string answerOn(int fd, const std::string &request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// Descriptors taken away from the running server: accept fails for want of them,
// the server waits instead of stopping, and serves the queued client once the
// limit is back.
TEST(ServePressure, AcceptOutOfDescriptorsWaitsAndGoesOn) {
    TempDir dir;
    ServerProcess server(dir);
    server.limits = {{RLIMIT_NOFILE, 1000, 1000}};
    ASSERT_TRUE(server.writeFilter(HELLO_FILTER));
    ASSERT_TRUE(server.start());
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(connectTo(server.port()));
    ASSERT_TRUE(server.waitForAudit(" A 5 "));

    // No descriptor left to take (an accept already waiting may hold one).
    ASSERT_TRUE(setDescriptorLimit(server.pid(), static_cast<rlim_t>(lowestFreeDescriptor(server.pid()))));
    const std::string warning = "Accept() short of resources, tcperrno()=" + std::to_string(EMFILE);
    bool short_ = false;
    for (int tries = 0; tries < 5 && !short_; ++tries) {
        idle.push_back(connectTo(server.port()));
        short_ = server.waitForErrors(warning, 2s);
    }
    ASSERT_TRUE(short_) << server.errors();
    int waiting = connectTo(server.port());
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(setDescriptorLimit(server.pid(), 1000));
    EXPECT_EQ(answerOn(waiting, "\r\n"), "hello " + std::to_string(idle.size() + 1) + "\r\n.\r\n");
    for (int fd : idle) close(fd);
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "hello " + std::to_string(idle.size() + 2) + "\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(server.auditRecords('F').empty()) << server.auditText();
    EXPECT_EQ(occurrences(server.errors(), "short of resources"), 1u) << server.errors();
}

// A small file system of its own, mounted over a folder for the life of the object.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string &where, const char *size) : path(where) {
        mounted = mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
        error = errno;
    }
    ~SmallFileSystem() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    bool mounted = false;
    int error = 0;

private:
    std::string path;
};

// Fills the file system that holds `folder` until about `room` bytes are left.
bool fillUntil(const std::string &folder, size_t room) {
    struct statvfs info;
    if (statvfs(folder.c_str(), &info) != 0) return false;
    size_t available = static_cast<size_t>(info.f_bavail) * info.f_frsize;
    if (available <= room) return true;
    return writeFile(folder + "/filler", std::string(available - room, 'f'));
}

// A full disk during serving: the batch that does not fit leaves no part of a
// line, the server takes the fatal path, and every client that was answered has
// its A record in the file.
TEST(ServePressure, FullDiskLeavesWholeLinesAndStopsTheServer) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    TempDir dir;
    SmallFileSystem disk(dir.path(), "1m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(disk.error);
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    ServerProcess server(dir);
    server.diagQueue = reader.name();
    ASSERT_TRUE(server.writeFilter(HELLO_FILTER));
    ASSERT_TRUE(server.start({"DIAG"}));
    ASSERT_TRUE(server.waitForAudit(" P 0 "));
    ASSERT_TRUE(fillUntil(dir.path(), 8192));

    // One client at a time, so that the viewer's queue never overflows and the
    // window's fatal notice line gets through.
    std::set<int> answered;
    for (int i = 0; i < 2000 && !reader.waitForLine("Alert: ", 0ms); ++i) {
        bool ended = false;
        std::string text = withoutStringEnd(gopherFetch(server.port(), "\r\n", 3s), &ended);
        if (!ended || text.rfind("hello ", 0) != 0) break;
        answered.insert(std::stoi(text.substr(6)));
    }
    ASSERT_TRUE(reader.waitForLine("Alert: Unable to write audit file '" + server.auditName() + "' [rc="))
        << ::testing::PrintToString(reader.texts());
    std::string audit = server.auditText();
    server.stop();

    ASSERT_GE(audit.size(), 2u);
    EXPECT_EQ(audit.substr(audit.size() - 2), "\r\n");
    std::regex record(R"([0-9]{6} [DPACEIF] [0-9]+( .*)?)");
    std::set<int> accepted;
    std::vector<std::string> lines = splitCrLf(audit);
    lines.pop_back();  // after the last CR LF
    for (const std::string &line : lines) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        if (line.size() > 9 && line[7] == 'A') accepted.insert(std::stoi(line.substr(9)));
    }
    EXPECT_GT(answered.size(), 10u);
    for (int n : answered) EXPECT_EQ(accepted.count(n), 1u) << "answered without its A record: " << n;
}

}  // namespace
