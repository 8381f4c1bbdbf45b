// A server short of processes: serving threads and filter workers that cannot
// start are waited for, not a fatal error, and service resumes once the clients
// that hold them go.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "child_process.h"
#include "server_process.h"

using namespace std::chrono_literals;

namespace {

// Tasks (threads of every process) whose real user is uid: what RLIMIT_NPROC counts.
int tasksOfUser(uid_t uid) {
    int count = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (struct dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string tasks = std::string("/proc/") + entry->d_name + "/task";
        struct stat info;
        if (stat(tasks.c_str(), &info) != 0 || info.st_uid != uid) continue;
        if (DIR *list = opendir(tasks.c_str())) {
            while (struct dirent *task = readdir(list))
                if (task->d_name[0] != '.') ++count;
            closedir(list);
        }
    }
    closedir(proc);
    return count;
}

}  // namespace

TEST(Shortage, ThreadsAndWorkersThatCannotStartAreWaitedFor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as nobody (root ignores the process limit)";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    const uid_t nobody = 65534;
    if (tasksOfUser(nobody) != 0) GTEST_SKIP() << "other processes of nobody would share the limit";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    int port = freePort();
    const std::string portText = std::to_string(port);
    ASSERT_TRUE(dir.write("vlfilter." + portText,
                          "parse arg , selector\nif selector == 'slow' then call sleep 2\nreturn 'STRING' selector\n"));
    // The server's tasks once it serves, found by a first run without a limit.
    auto startServer = [&](ChildProcess &program) {
        return program.start("/usr/bin/setpriv",
                             {"--reuid=nobody", "--regid=nogroup", "--clear-groups", VELLARO_BINARY, "PORT", portText,
                              "LISTEN", "127.0.0.1"},
                             std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "HOME=" + dir.path(),
                                                      "XDG_CONFIG_HOME=" + dir.file("config"),
                                                      "VELLARO_PROFILE=" + dir.file("profile.ini"),
                                                      "VELLARO_DIAG_QUEUE=/vltest-none"},
                             dir.path()) &&
               waitForListening(port, 5s) && gopherFetch(port, "warm\r\n") == "warm\r\n.\r\n";
    };
    int serving;
    {
        ChildProcess first;
        ASSERT_TRUE(startServer(first));
        serving = tasksOfUser(nobody);
        EXPECT_TRUE(first.sendSignal(SIGTERM));
        ASSERT_EQ(first.waitExit(20s), 0);
    }
    // Room for one more serving thread and its worker than that: the pool's
    // further threads cannot start while the slow clients hold these.
    ChildProcess program;
    program.limits.push_back({RLIMIT_NPROC, static_cast<rlim_t>(serving + 2), static_cast<rlim_t>(serving + 2)});
    ASSERT_TRUE(startServer(program)) << program.errors();

    std::vector<std::future<std::string>> slow;
    for (int i = 0; i < 6; ++i)
        slow.push_back(std::async(std::launch::async, [port] { return gopherFetch(port, "slow\r\n", 40s); }));
    for (auto &answer : slow) EXPECT_EQ(answer.get(), "slow\r\n.\r\n");
    EXPECT_EQ(gopherFetch(port, "after\r\n"), "after\r\n.\r\n");

    EXPECT_TRUE(program.sendSignal(SIGTERM));
    EXPECT_EQ(program.waitExit(20s), 0) << program.errors();
    const std::string audit = readFile(dir.file("vlaudit." + portText));
    EXPECT_EQ(audit.find(" F "), std::string::npos) << audit;
    // One line an episode says what waits: a serving thread, or its worker.
    const std::string errors = program.errors();
    EXPECT_TRUE(errors.find("Response thread cannot start now: waiting for resources") != std::string::npos ||
                errors.find("Filter worker cannot start now") != std::string::npos)
        << errors;
}
