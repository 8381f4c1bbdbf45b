// Where the server listens: dual-stack by default, the LISTEN addresses, the
// sockets a service manager passes; bind failures; the readiness messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

// arg(1) back to the client; "env" shows what the filter sees of the service
// manager's variables.
const char ECHO_FILTER[] =
    "parse arg info, selector\n"
    "if selector = 'env' then return 'STRING [' || value('LISTEN_FDS',,'ENVIRONMENT') || '][' ||,\n"
    "  value('LISTEN_PID',,'ENVIRONMENT') || '][' || value('NOTIFY_SOCKET',,'ENVIRONMENT') || ']'\n"
    "return 'STRING' info\n";

// Whether a TCP connection to address:port is taken (the server then closes it
// unserved, or serves an empty request: either is fine here).
bool accepts(const std::string &address, int port) {
    sockaddr_storage to{};
    socklen_t length;
    if (address.find(':') != std::string::npos) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(to);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        length = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(to);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        length = sizeof a;
    }
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), length) == 0;
    if (connected) {
        send(fd, "\r\n", 2, MSG_NOSIGNAL);
        bool closed = false;
        readUntilClose(fd, &closed, 65536, 0ms, 5s);
    }
    if (fd >= 0) close(fd);
    return connected;
}

std::string curl(const std::string &host, int port, const std::string &selector) {
    return commandOutput("curl -s --max-time 10 gopher://" + host + ":" + std::to_string(port) + "/0" + selector);
}

// A datagram socket standing in for the service manager.
class NotifyListener {
public:
    explicit NotifyListener(const std::string &name) : text(name) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    }
    ~NotifyListener() {
        close(fd);
        if (text[0] == '/') unlink(text.c_str());
    }
    bool ok() const { return bound; }

    // The next message that starts with prefix; the others before it are kept in seen.
    std::string waitFor(const std::string &prefix, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buffer[1024];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return "";
            std::string message(buffer, static_cast<size_t>(n));
            seen.push_back(message);
            if (message.rfind(prefix, 0) == 0) return message;
        }
    }

    std::vector<std::string> seen;

private:
    std::string text;
    int fd = -1;
    bool bound = false;
};

// Both families on one socket, and the IPv4 client as plain dotted IPv4; without
// HOST, arg(1) names the address each client reached.
TEST(Listen, DualStackByDefault) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
    ASSERT_TRUE(server.start());
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(curl("[::1]", server.port(), "a"), "::1 " + port + " 1 ::1\r\n.\r\n");
    EXPECT_EQ(curl("127.0.0.1", server.port(), "b"), "127.0.0.1 " + port + " 2 127.0.0.1\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('A'), (std::vector<std::string>{"A 1 ::1", "A 2 127.0.0.1"}));
}

TEST(Listen, OnlyTheNamedAddresses) {
    const struct {
        std::vector<std::string> words;
        bool ipv4, ipv6;
    } cases[] = {
        {{"LISTEN", "127.0.0.1"}, true, false},
        {{"listen", "[::1]"}, false, true},
        {{"LISTEN", "::1", "LISTEN", "127.0.0.1", "LISTEN", "::1"}, true, true},
        {{"LISTEN", "::", "LISTEN", "127.0.0.1"}, true, true},  // the IPv6 wildcard leaves IPv4 to the other
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        TempDir dir;
        ServerProcess server(dir);
        ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
        ASSERT_TRUE(server.start(c.words));
        EXPECT_EQ(accepts("127.0.0.1", server.port()), c.ipv4);
        EXPECT_EQ(accepts("::1", server.port()), c.ipv6);
        EXPECT_EQ(server.stop(), 0);
        EXPECT_TRUE(server.auditRecords('F').empty()) << server.auditText();
    }
}

// An address the host does not have may yet come (the network still starting):
// tried again until startupWait has passed, each retry said on stderr and to
// the service manager, whose start time-out is pushed past the next try.
TEST(Listen, AnAddressNotThereIsTriedAgainThenReported) {
    TempDir dir;
    NotifyListener manager(dir.file("notify"));
    ASSERT_TRUE(manager.ok());
    ServerProcess server(dir);
    server.settings.startupWait = 1;
    server.environment = {"NOTIFY_SOCKET=" + dir.file("notify")};
    ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
    ASSERT_TRUE(server.start({"LISTEN", "203.0.113.7"}, false));
    EXPECT_EQ(server.waitExit(10s), 1);
    const std::string endpoint = "203.0.113.7:" + std::to_string(server.port());
    const std::string retry = "Could not Bind " + endpoint + " (Cannot assign requested address): trying again in 1 s";
    EXPECT_EQ(server.errors(), "vellaro: " + retry + "\nvellaro: Could not Bind " + endpoint + ": address not available\n");
    EXPECT_EQ(manager.waitFor("STATUS=Could", 1s), "STATUS=" + retry + "\nEXTEND_TIMEOUT_USEC=6000000");
    EXPECT_EQ(manager.waitFor("STOPPING=1", 1s), "STOPPING=1");
    EXPECT_EQ(std::count_if(manager.seen.begin(), manager.seen.end(),
                            [](const std::string &m) { return m.rfind("READY=1", 0) == 0; }),
              0);
}

// A port below 1024 without the capability cannot come right by waiting: the
// server says so at once instead of trying for the whole start-up wait.
TEST(Listen, PrivilegedPortWithoutTheCapabilityEndsAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_TRUE(dir.write("vlfilter.70", ECHO_FILTER));
    ASSERT_TRUE(dir.write("profile.ini", "[Vellaro.70]\nSettings=Vellaro 1.00 70 10 75 0 101111 600 60 600 1\n"));
    ASSERT_EQ(chmod(dir.file("profile.ini").c_str(), 0666), 0);
    ChildProcess program;
    ASSERT_TRUE(program.start("/usr/bin/setpriv",
                              {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all",
                               "--bounding-set=-all", VELLARO_BINARY, "PORT", "70"},
                              std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("config"),
                               "VELLARO_PROFILE=" + dir.file("profile.ini"), "VELLARO_DIAG_QUEUE=/vltest-none"},
                              dir.path()));
    // With the start-up wait of 600 s, a retry would keep it far longer.
    EXPECT_EQ(program.waitExit(10s), 1);
    EXPECT_EQ(program.errors(), "vellaro: Could not Bind [::]:70: permission denied: port 70 is below 1024, which "
                                "needs CAP_NET_BIND_SERVICE\n");
}

// The service manager's sockets are served as they are, and the variables that
// passed them do not reach the filter.
TEST(Listen, SocketsPassedByTheServiceManager) {
    if (access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
    TempDir dir;
    int port = freePort();
    const std::string portText = std::to_string(port);
    ASSERT_TRUE(dir.write("vlfilter." + portText, ECHO_FILTER));
    ChildProcess program;
    // The activator listens, and starts the server at the first connection. It
    // passes on only the variables named with -E (a sanitizer's too).
    std::vector<std::string> words = {"-l", "127.0.0.1:" + portText, "-l", "[::1]:" + portText};
    for (const std::string &variable :
         std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("config"),
          "VELLARO_PROFILE=" + dir.file("profile.ini"), "VELLARO_DIAG_QUEUE=/vltest-none"})
        words.insert(words.end(), {"-E", variable});
    for (const char *passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "VELLARO_WORKER"})
        if (getenv(passed) != nullptr) words.insert(words.end(), {"-E", passed});
    words.insert(words.end(), {VELLARO_BINARY, "PORT", portText});
    ASSERT_TRUE(program.start("/usr/bin/systemd-socket-activate", words, {}, dir.path()));
    ASSERT_TRUE(waitForListening(port, 5s));
    EXPECT_EQ(curl("127.0.0.1", port, "env"), "[][][]\r\n.\r\n");
    ASSERT_TRUE(program.waitForErrors("vellaro: serving port " + portText));
    EXPECT_NE(curl("[::1]", port, "x").find(" 2 ::1\r\n"), std::string::npos);
    EXPECT_TRUE(program.sendSignal(SIGTERM));
    EXPECT_EQ(program.waitExit(), 0);
    EXPECT_EQ(program.errors().find("Could not Bind"), std::string::npos) << program.errors();
    // Headless, the close writes no window position into the profile.
    EXPECT_EQ(readFile(dir.file("profile.ini")).find("WinPos"), std::string::npos);
}

// Ready once it serves, the counts as they change, the watchdog's pings at
// half the interval asked for, and stopping at the close; by path and by
// abstract name.
TEST(Notify, ReadyStatusWatchdogStopping) {
    TempDir dir;
    for (const std::string &name : {dir.file("notify"), "@vltest-notify-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        NotifyListener manager(name);
        ASSERT_TRUE(manager.ok());
        ServerProcess server(dir);
        ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
        server.environment = {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=400000"};
        ASSERT_TRUE(server.start());
        const std::string port = std::to_string(server.port());
        EXPECT_EQ(manager.waitFor("READY=1", 5s),
                  "READY=1\nSTATUS=port " + port + ": 0 transactions, 0 clients (peak 0), 0 errors, 0 bytes sent");
        EXPECT_EQ(gopherFetch(server.port(), "env\r\n"), "[][][]\r\n.\r\n");
        EXPECT_EQ(manager.waitFor("STATUS=", 12s).rfind("STATUS=port " + port + ": 1 transaction, 0 clients (peak 1), 0 errors, ", 0), 0u);
        // Pings 200 ms apart: several come in a second.
        manager.seen.clear();
        manager.waitFor("NOTHING", 1200ms);
        EXPECT_GE(std::count(manager.seen.begin(), manager.seen.end(), "WATCHDOG=1"), 3) << ::testing::PrintToString(manager.seen);
        EXPECT_TRUE(server.running());
        EXPECT_TRUE(kill(server.pid(), SIGTERM) == 0);
        EXPECT_EQ(manager.waitFor("STOPPING=1", 5s), "STOPPING=1");
        EXPECT_EQ(server.waitExit(), 0);
    }
}

}  // namespace
