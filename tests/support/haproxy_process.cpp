/*
 * Runs haproxy as a child process with a configuration generated for the test, and opens client
 * connections from a chosen loopback address. Starting picks a port, writes the file, launches the
 * program and waits until the port listens; stopping is harmless when nothing runs.
 */
#include "haproxy_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int connectFrom(const char *localAddress, int port, int *localPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting fixes the source address. The local port is still 0 here, so the
    // system picks one, which getsockname reads back below.
    if (inet_pton(AF_INET, localAddress, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
    if (localPort != nullptr) *localPort = ntohs(local.sin_port);
    return fd;
}

bool HaproxyProcess::start(const std::vector<HaproxyBackend> &backends) {
    frontendPort = freePort();
    std::string config =
        "global\n"
        "  maxconn 1000\n"
        "defaults\n"
        "  mode tcp\n"
        "  timeout connect 5s\n"
        "  timeout client 60s\n"
        "  timeout server 60s\n"
        "frontend gopher\n"
        "  bind 127.0.0.1:" + std::to_string(frontendPort) + "\n"
        "  default_backend servers\n"
        "backend servers\n"
        "  balance roundrobin\n";
    for (size_t i = 0; i < backends.size(); ++i)
        config += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(backends[i].port) + " " +
                  backends[i].options + "\n";
    if (!folder.write("haproxy.cfg", config)) return false;
    // -db: stay in the foreground; -q: no start-up chatter.
    if (!process.start("/usr/sbin/haproxy", {"-db", "-q", "-f", folder.file("haproxy.cfg")})) return false;
    // Set before the wait, so that stop also ends a haproxy that never came to listen.
    running = true;
    return waitForListening(frontendPort, std::chrono::seconds(10));
}

void HaproxyProcess::stop() {
    if (!running) return;
    // Cleared first: a later call, such as the destructor's after a test's own stop, does nothing.
    running = false;
    process.sendSignal(SIGUSR1);
    process.waitExit(std::chrono::seconds(5));  // kills it when the time runs out
}
