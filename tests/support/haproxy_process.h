// A real HAProxy in front of listeners of a test: TCP mode, round robin over
// the backends, each sent the PROXY header of its choice.
//
//   HaproxyProcess haproxy(dir);
//   ASSERT_TRUE(haproxy.start({{backendPort, "send-proxy-v2"}}));
//   int fd = connectTo(haproxy.port());
//
// The configuration is written into the test's folder (haproxy.cfg); haproxy
// runs in the foreground and is stopped when the object goes.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "server_process.h"

struct HaproxyBackend {
    int port;             // on 127.0.0.1
    std::string options;  // server line options: "send-proxy", "send-proxy-v2", or ""
};

// A client connected from a loopback address of its own (127.0.0.2, say, so
// that the address the proxy passes on differs from the proxy's own) to
// 127.0.0.1:port; its local port in *localPort. -1 when it cannot connect.
int connectFrom(const char *localAddress, int port, int *localPort);

class HaproxyProcess {
public:
    explicit HaproxyProcess(const TempDir &dir) : folder(dir) {}
    ~HaproxyProcess() { stop(); }

    // Writes the configuration and starts haproxy on a free loopback port; true
    // once it listens there.
    bool start(const std::vector<HaproxyBackend> &backends);
    // Stops it (SIGUSR1, a soft stop, then SIGKILL if it lingers).
    void stop();
    int port() const { return frontendPort; }
    // What haproxy wrote, for a failing test's message.
    std::string errors() const { return process.errors(); }

private:
    const TempDir &folder;
    ChildProcess process;
    int frontendPort = 0;
    bool running = false;
};
