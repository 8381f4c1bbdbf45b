/*
 * Starts the server under test in a temporary folder, talks to it over loopback TCP and reads back
 * its audit records. The start call writes a profile, passes its path and a diagnostic queue name
 * in the environment, then waits until SIGTERM is blocked and, if asked, until the port listens.
 * Two flags, started and ended, decide which calls still act on the process; the exit status can
 * be fetched once. The free functions for files, ports and sockets serve other test helpers too.
 */
#include "server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "diag_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Used twice in stop: after the first SIGTERM and again after the second, so a stuck server takes
// about ten seconds before it is killed.
constexpr auto STOP_GRACE = std::chrono::seconds(5);


}  // namespace

// True once the process blocks the signal (main does that first thing).
bool waitForBlockedSignal(pid_t pid, int signal, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened anew in each round, so that the mask is read afresh.
        std::ifstream status(statusFile);
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, or
            // 0x4000.
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ull << (signal - 1))) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TempDir::TempDir(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name. On failure the
    // folder stays empty, which the destructor and ServerProcess::start check for.
    if (mkdtemp(pattern.data()) != nullptr) folder = pattern;
}

TempDir::~TempDir() {
    if (folder.empty()) return;
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "kept for inspection: %s\n", folder.c_str());
        return;
    }
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, which matters in a
    // destructor.
    std::filesystem::remove_all(folder, ignored);
}

bool TempDir::write(const std::string &name, const std::string &content) const {
    return writeFile(file(name), content);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then tells which it took. The socket is closed
    // before returning so that the program under test can bind the port.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool waitForListening(int port, std::chrono::milliseconds timeout) {
    char wanted[8];
    // The table shows ports as four upper-case hexadecimal digits: 7070 is looked for as ":1B9E".
    snprintf(wanted, sizeof wanted, ":%04X", port);
    auto deadline = Clock::now() + timeout;
    // Reading the kernel's table finds the listener without connecting to it, so the server sees
    // no extra client. The loop body runs at least once, even with a zero timeout.
    do {
        for (const char *name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream table(name);
            std::string line;
            std::getline(table, line);  // heading
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                // State 0A is LISTEN; connections on the same port have other states and do not
                // count.
                if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Plays a slow client: takes at most piece bytes at a time and rests for pause in between. piece
// must not be 0, because a recv of no bytes returns 0 and would pass for a close. The descriptor
// stays open for the caller, and at the limit the part read so far is returned.
std::string readUntilClose(int fd, bool *closed, size_t piece, std::chrono::milliseconds pause,
                           std::chrono::milliseconds limit) {
    *closed = false;
    std::string answer;
    std::vector<char> buffer(piece);
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short waits, so that the deadline is looked at while the server is silent.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        answer.append(buffer.data(), static_cast<size_t>(n));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return answer;
}

// Returns whatever came before the close or the timeout; *closed tells the two apart. It stays
// false when no connection was made.
std::string gopherFetch(int port, const std::string &request, std::chrono::milliseconds timeout, bool *closed) {
    if (closed != nullptr) *closed = false;
    std::string answer;
    int fd = connectTo(port);
    if (fd < 0) return answer;
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error return instead of a SIGPIPE that would end the test.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        // The time left is worked out anew for each poll, so an answer that trickles in cannot
        // stretch the total.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;  // an orderly close or a reset: either way, the end
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

ServerProcess::ServerProcess(TempDir &dir, int port) : folder(dir), serverPort(port != 0 ? port : freePort()) {}

ServerProcess::~ServerProcess() {
    // A server that has ended by itself is not stopped here; the ChildProcess member reaps it when
    // it is destroyed.
    if (started && !ended && running()) stop();
}

bool ServerProcess::start(const std::vector<std::string> &extraWords, bool waitListening,
                          std::chrono::milliseconds timeout) {
    if (folder.path().empty() || serverPort <= 0) return false;
    // Without this the server is still pointed at profile.ini, with whatever the test put there.
    if (writeProfile) {
        char text[200];
        snprintf(text, sizeof text, "[Vellaro.%d]\nSettings=Vellaro 1.00 %d %d %d 0 %s %d %d %d %d\n", serverPort,
                 serverPort, settings.maxClients, settings.warnPercent, settings.auditFlags.c_str(),
                 settings.totalTimeout, settings.inactiveTimeout, settings.startupWait, settings.useMenuBar);
        if (!folder.write("profile.ini", text)) return false;
    }
    std::vector<std::string> words = {"PORT", std::to_string(serverPort)};
    words.insert(words.end(), extraWords.begin(), extraWords.end());
    // Nothing here creates a queue under the "-unread" name.
    const std::string queue = diagQueue.empty() ? DiagReader::freshName() + "-unread" : diagQueue;
    std::vector<std::string> variables = {
        "QT_QPA_PLATFORM=offscreen", "HOME=" + folder.path(), "XDG_CONFIG_HOME=" + folder.file("config"),
        "VELLARO_PROFILE=" + folder.file("profile.ini"), "VELLARO_DIAG_QUEUE=" + queue};
    variables.insert(variables.end(), environment.begin(), environment.end());
    program.fileSizeLimit = fileSizeLimit;
    program.limits = limits;
    if (!program.start(VELLARO_BINARY, words, variables, folder.path())) return false;
    // Set before the waits below, so that the destructor also stops a server that failed one of
    // them.
    started = true;
    // Until the server blocks SIGTERM, that signal would end it by default action, so a test could
    // not see an orderly stop.
    if (!waitForBlockedSignal(program.pid(), SIGTERM, timeout)) return false;
    if (!waitListening) return true;
    // The deadline starts afresh, so start may take about twice the timeout. Short slices let it
    // notice a server that has exited instead of waiting for its port to the end.
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!running()) return false;
        if (waitForListening(serverPort, std::chrono::milliseconds(50))) return true;
    }
    return false;
}

bool ServerProcess::running() const {
    if (!started || ended) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended process to be reaped by waitExit, which needs its status. With
    // WNOHANG si_pid stays 0 while the process is alive.
    if (waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

int ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    if (!started || ended) return -2;
    // Set whatever the outcome, as ChildProcess::waitExit kills and reaps at the timeout; further
    // calls get -2.
    ended = true;
    return program.waitExit(timeout);
}

int ServerProcess::stop() {
    if (!started || ended) return -2;
    program.sendSignal(SIGTERM);
    auto deadline = Clock::now() + STOP_GRACE;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still running after the grace time: a second SIGTERM, then waitExit allows the same time
    // again before it kills.
    if (running()) program.sendSignal(SIGTERM);
    int status = waitExit(STOP_GRACE);
    if (status == -2) ADD_FAILURE() << "the server on port " << serverPort << " did not stop; errors: " << errors();
    return status;
}

std::vector<std::string> ServerProcess::auditRecords(char letter) const {
    std::vector<std::string> records;
    std::istringstream lines(auditText());
    std::string line;
    // "hhmmss L ...\r\n": the time of day, a blank, the letter.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "120501 P 0 myhost 7070" has its blank at index 6 and the letter at 7, and is kept as "P
        // 0 myhost 7070". The size test comes first, so short lines are not indexed.
        if (line.size() >= 8 && line[6] == ' ' && line[7] == letter) records.push_back(line.substr(7));
    }
    return records;
}

std::string ServerProcess::advertisedHost() const {
    if (!waitForAudit(" P 0 ")) return std::string();
    std::vector<std::string> p = auditRecords('P');  // "P 0 <host> <port>"
    if (p.size() != 1) return std::string();
    // In "P 0 myhost 7070" the host starts at 4 and the next blank is at 10, so 6 characters are
    // taken. With several P records the result is empty, since none can be singled out.
    return p[0].substr(4, p[0].find(' ', 4) - 4);
}

bool ServerProcess::waitForAudit(const std::string &text, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    do {
        // The text is fetched and searched from the start in each round, so a record written
        // before the call counts.
        if (auditText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}
