// Running the real server in a test: a folder of its own, a free loopback port,
// its filter, data files and profile, start, stop, and Gopher requests to it.
//
//   TempDir dir;                                  // /tmp/vltest-XXXXXX, removed at the end
//   ServerProcess server(dir);                    // picks a free port
//   server.writeFilter("return 'STRING hello'");  // vlfilter.<port> in the folder
//   server.settings.maxClients = 3;               // written as the profile at start
//   ASSERT_TRUE(server.start());                  // PORT <port>, waits until it listens
//   EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "hello\r\n.\r\n");
//   EXPECT_EQ(server.stop(), 0);
//   std::string audit = server.auditText();       // vlaudit.<port>
//
// The server runs in the folder with QT_QPA_PLATFORM=offscreen, HOME and
// XDG_CONFIG_HOME inside the folder, VELLARO_PROFILE=<folder>/profile.ini and
// VELLARO_DIAG_QUEUE set to the given viewer queue (or to a name no viewer owns,
// so that a viewer running on the machine never sees test output).
//
// "Listening" is read from /proc/net/tcp and tcp6, not found out by connecting: a test
// connection would be a transaction of its own (numbered, audited, filtered).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "child_process.h"

// A fresh folder under /tmp. Removed with everything in it when the object goes,
// unless the running test has failed: then it is kept and its path printed.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "vltest");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return folder; }
    std::string file(const std::string &name) const { return folder + "/" + name; }
    // Writes (replaces) a file in the folder; false when it cannot.
    bool write(const std::string &name, const std::string &content) const;

private:
    std::string folder;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freePort();

// Whole content of a file; empty when it cannot be read.
std::string readFile(const std::string &path);

// True once the process blocks the signal (main does that first thing, so a
// signal sent after it waits for the message loop instead of ending the program).
bool waitForBlockedSignal(pid_t pid, int signal, std::chrono::milliseconds timeout);
bool writeFile(const std::string &path, const std::string &content);

// True once a socket is listening on the TCP port (any address), false after
// the timeout. Reads /proc/net/tcp and /proc/net/tcp6.
bool waitForListening(int port, std::chrono::milliseconds timeout);

// Connects to 127.0.0.1:port, sends request as given, and reads until the server
// closes. The answer's bytes; *closed (when given) tells whether the server closed
// within the timeout (false: the read gave up). Any failure gives what was read.
std::string gopherFetch(int port, const std::string &request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10), bool *closed = nullptr);

// A connected client socket to 127.0.0.1:port, or -1.
int connectTo(int port);

// Reads a connected socket until the server closes it: at most `piece` bytes a
// read, with `pause` after each; gives up after `limit`. *closed tells whether
// the close came.
std::string readUntilClose(int fd, bool *closed, size_t piece = 65536,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// The settings string's values ("Settings" in the profile). Defaults are the
// program's own, except startupWait: 0, so that a bind failure is final at once.
struct ServerSettings {
    int maxClients = 10;
    int warnPercent = 75;
    std::string auditFlags = "101111";  // accepts, selectors, completions, info, errors, failures
    int totalTimeout = 600;
    int inactiveTimeout = 60;
    int startupWait = 0;
    int useMenuBar = 1;
};

class ServerProcess {
public:
    // port 0 picks a free one.
    explicit ServerProcess(TempDir &dir, int port = 0);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    int port() const { return serverPort; }
    const std::string &dir() const { return folder.path(); }
    std::string filterName() const { return "vlfilter." + std::to_string(serverPort); }
    std::string auditName() const { return "vlaudit." + std::to_string(serverPort); }

    // Files in the server's folder.
    bool writeFilter(const std::string &program) const { return folder.write(filterName(), program); }
    bool writeFile(const std::string &name, const std::string &content) const { return folder.write(name, content); }
    std::string auditText() const { return readFile(folder.file(auditName())); }

    ServerSettings settings;   // written to the profile by start() unless writeProfile is false
    bool writeProfile = true;
    std::string diagQueue;     // the viewer's queue name (e.g. a DiagReader's), empty for none
    std::vector<std::string> environment;  // further "NAME=value" entries for the program
    long long fileSizeLimit = -1;  // the program's RLIMIT_FSIZE in bytes (-1: the test's own)
    std::vector<ResourceLimit> limits;  // resource limits the program starts with

    // Starts the program with PORT <port> and the extra words. With waitListening,
    // true once it listens; false when it could not start, ended, or did not
    // listen within the timeout. Without, true once started.
    bool start(const std::vector<std::string> &extraWords = {}, bool waitListening = true,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // SIGTERM, and the exit status. A server that does not end within a few
    // seconds gets a second SIGTERM (a second close request closes at once even
    // while a notice is up), then SIGKILL and a test failure (-2).
    int stop();
    // Waits for the program to end by itself: its status, -1 for a signal, -2
    // after the timeout (then killed).
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True while the program runs (it may be a zombie not yet reaped: then false).
    bool running() const;

    pid_t pid() const { return program.pid(); }
    std::string output() const { return program.output(); }
    std::string errors() const { return program.errors(); }
    // True once the program's stderr holds the text.
    bool waitForErrors(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return program.waitForErrors(text, timeout);
    }
    // The audit file's records of the given letter, without the time of day and
    // the line end ("A 1 127.0.0.1").
    std::vector<std::string> auditRecords(char letter) const;
    // Waits until the audit file holds a line containing text.
    bool waitForAudit(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The address the server gives clients for itself (the host of its menus), as
    // its P record tells it; waits for that record, which follows the listen.
    // Empty when no single P record came.
    std::string advertisedHost() const;

private:
    TempDir &folder;
    int serverPort;
    ChildProcess program;
    bool started = false;
    bool ended = false;
};
