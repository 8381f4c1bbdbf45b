// The real program on a real X display (Xvfb, on a display number of its own): requests
// served on loopback, the window's status showing clients, the peak and errors,
// a screenshot of the window in build/artifacts/window.png, and a close through
// the accelerator Ctrl+Alt+F3 pressed with the XTest extension.
//
// libX11, libXtst and zlib are opened at run time: the machine has their shared
// libraries (Qt's own platform plugin needs them) but no development files for
// XTest, and the test needs only a handful of calls. Without Xvfb or those
// libraries the test is skipped.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

// The few X calls the test makes, looked up in the shared libraries.
struct X11 {
    void *xlib = nullptr, *xtst = nullptr, *zlib = nullptr;
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XCloseDisplay) closeDisplay = nullptr;
    decltype(&XDefaultRootWindow) rootWindow = nullptr;
    decltype(&XQueryTree) queryTree = nullptr;
    decltype(&XFree) free = nullptr;
    decltype(&XGetWindowAttributes) attributes = nullptr;
    decltype(&XGetWindowProperty) property = nullptr;
    decltype(&XInternAtom) atom = nullptr;
    decltype(&XGetImage) getImage = nullptr;
    decltype(&XKeysymToKeycode) keycode = nullptr;
    decltype(&XSetInputFocus) setFocus = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XChangeKeyboardMapping) changeMapping = nullptr;
    int (*fakeKey)(Display *, unsigned int, Bool, unsigned long) = nullptr;  // XTestFakeKeyEvent
    decltype(&compress) zcompress = nullptr;
    decltype(&crc32) zcrc = nullptr;

    bool load() {
        xlib = dlopen("libX11.so.6", RTLD_NOW);
        xtst = dlopen("libXtst.so.6", RTLD_NOW);
        zlib = dlopen("libz.so.1", RTLD_NOW);
        if (xlib == nullptr || xtst == nullptr || zlib == nullptr) return false;
        bool ok = true;
        auto get = [&](void *lib, auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            ok = ok && fn != nullptr;
        };
        get(xlib, openDisplay, "XOpenDisplay");
        get(xlib, closeDisplay, "XCloseDisplay");
        get(xlib, rootWindow, "XDefaultRootWindow");
        get(xlib, queryTree, "XQueryTree");
        get(xlib, free, "XFree");
        get(xlib, attributes, "XGetWindowAttributes");
        get(xlib, property, "XGetWindowProperty");
        get(xlib, atom, "XInternAtom");
        get(xlib, getImage, "XGetImage");
        get(xlib, keycode, "XKeysymToKeycode");
        get(xlib, setFocus, "XSetInputFocus");
        get(xlib, sync, "XSync");
        get(xlib, changeMapping, "XChangeKeyboardMapping");
        get(xtst, fakeKey, "XTestFakeKeyEvent");
        get(zlib, zcompress, "compress");
        get(zlib, zcrc, "crc32");
        return ok;
    }
    ~X11() {
        for (void *lib : {zlib, xtst, xlib})
            if (lib != nullptr) dlclose(lib);
    }
};

// Xvfb on a display number it chooses itself (-displayfd: the first free one,
// taken atomically by its lock file) and writes to its standard output.
class VirtualDisplay {
public:
    bool start() {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) return false;
        if (!server.start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}))
            return false;
        if (!server.waitForOutput("\n", 10s)) return false;
        number = std::stoi(server.output());
        return true;
    }
    ~VirtualDisplay() {
        if (number >= 0) {
            server.sendSignal(SIGTERM);
            server.waitExit(5s);
        }
    }
    std::string name() const { return ":" + std::to_string(number); }

private:
    ChildProcess server;
    int number = -1;
};

// The top-level windows of a process: mapped, with _NET_WM_PID equal to pid, in
// the stacking order (the first is the lowest).
std::vector<Window> windowsOf(X11 &x, Display *d, pid_t pid) {
    std::vector<Window> found;
    Atom pidAtom = x.atom(d, "_NET_WM_PID", True);
    if (pidAtom == None) return found;
    Window root = x.rootWindow(d), parent, *children = nullptr;
    unsigned int count = 0;
    if (!x.queryTree(d, root, &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!x.attributes(d, children[i], &a) || a.map_state != IsViewable || a.width < 50) continue;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        if (x.property(d, children[i], pidAtom, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
                Success &&
            data != nullptr && items == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data)) == pid)
            found.push_back(children[i]);
        if (data != nullptr) x.free(data);
    }
    if (children != nullptr) x.free(children);
    return found;
}

// Waits until the process shows count top-level windows; the lowest of them, or 0.
Window waitForWindows(X11 &x, Display *d, pid_t pid, size_t count) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
        std::vector<Window> shown = windowsOf(x, d, pid);
        if (shown.size() >= count) return shown.front();
    }
    return 0;
}

// The environment of the program on the virtual display, its files in dir.
std::vector<std::string> displayEnvironment(const VirtualDisplay &display, const TempDir &dir) {
    return {"DISPLAY=" + display.name(),         "QT_QPA_PLATFORM=xcb",
            "HOME=" + dir.path(),                "XDG_CONFIG_HOME=" + dir.file("config"),
            "VELLARO_PROFILE=" + dir.file("profile.ini"), "VELLARO_DIAG_QUEUE=/vltest-window-none"};
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, rows from the top
    uint32_t at(int px, int py) const { return pixels[static_cast<size_t>(py) * width + px]; }
    size_t count(uint32_t rgb) const { return static_cast<size_t>(std::count(pixels.begin(), pixels.end(), rgb)); }
};

// A row of the gauge with the purple peak bar after the last red pixel.
bool peakBeyondRed(const Picture &p) {
    for (int py = 0; py < p.height; ++py) {
        int lastRed = -1;
        for (int px = 0; px < p.width; ++px)
            if (p.at(px, py) == 0xFF0000) lastRed = px;
        for (int px = lastRed + 1; lastRed >= 0 && px < p.width; ++px)
            if (p.at(px, py) == 0x7F007F) return true;
    }
    return false;
}

Picture grab(X11 &x, Display *d, Window w) {
    Picture p;
    XWindowAttributes a;
    if (!x.attributes(d, w, &a)) return p;
    XImage *image = x.getImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) return p;
    p.width = a.width;
    p.height = a.height;
    for (int py = 0; py < p.height; ++py)
        for (int px = 0; px < p.width; ++px) p.pixels.push_back(image->f.get_pixel(image, px, py) & 0xFFFFFF);
    image->f.destroy_image(image);
    return p;
}

bool writePng(X11 &x, const Picture &p, const std::string &path) {
    std::string raw;
    for (int py = 0; py < p.height; ++py) {
        raw += '\0';  // no filter
        for (int px = 0; px < p.width; ++px) {
            uint32_t c = p.at(px, py);
            raw += static_cast<char>(c >> 16);
            raw += static_cast<char>(c >> 8);
            raw += static_cast<char>(c);
        }
    }
    uLongf packedSize = raw.size() + raw.size() / 100 + 64;  // more than zlib can need
    std::string packed(packedSize, '\0');
    if (x.zcompress(reinterpret_cast<Bytef *>(packed.data()), &packedSize, reinterpret_cast<const Bytef *>(raw.data()),
                    raw.size()) != Z_OK)
        return false;
    packed.resize(packedSize);
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const char *type, const std::string &data) {
        std::string body = std::string(type) + data;
        uint32_t crc = static_cast<uint32_t>(x.zcrc(0, reinterpret_cast<const Bytef *>(body.data()), body.size()));
        return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
    };
    std::string header = be32(p.width) + be32(p.height) + std::string("\x08\x02\x00\x00\x00", 5);
    std::ofstream out(path, std::ios::binary);
    out << "\x89PNG\r\n\x1a\n" << chunk("IHDR", header) << chunk("IDAT", packed) << chunk("IEND", "");
    return static_cast<bool>(out);
}

void pressKeys(X11 &x, Display *d, const std::vector<KeySym> &keys) {
    for (KeySym k : keys) x.fakeKey(d, x.keycode(d, k), True, 0);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) x.fakeKey(d, x.keycode(d, *k), False, 0);
    x.sync(d, False);
}

// A connection that is reset instead of closed: the server's receive fails, one error.
// A client that begins a request line and resets the connection. (One that
// sends nothing at all never reaches the server: accept waits for data.)
void resetConnection(int port) {
    int fd = connectTo(port);
    if (fd < 0) return;
    send(fd, "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// How many records of a letter the audit file holds.
int records(const std::string &path, char letter) {
    std::istringstream in(readFile(path));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 7 && line[7] == letter) ++n;
    return n;
}

// Waits until the audit file holds count records of a letter.
bool waitForRecords(const std::string &path, char letter, int count, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(20ms)) {
        if (records(path, letter) >= count) return true;
        if (std::chrono::steady_clock::now() > end) return false;
    }
}

// Waits until the process has read a signal sent to it: the program blocks its
// signals and reads them from a signalfd, so until then the signal is pending
// (ShdPnd). A second signal of the same kind sent before that would merge with
// the first.
bool waitSignalTaken(pid_t pid, int signal, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(5ms)) {
        std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
        bool pending = false;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("ShdPnd:", 0) == 0) pending = (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
        if (!pending) return true;
        if (std::chrono::steady_clock::now() > end) return false;
    }
}

std::string artifactsDir() {
    std::filesystem::path dir = std::filesystem::path(VELLARO_BINARY).parent_path() / "artifacts";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// The program on a virtual display of its own, in a folder of its own.
class WindowOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.load()) GTEST_SKIP() << "libX11, libXtst or zlib not found";
        if (!display.start()) GTEST_SKIP() << "Xvfb cannot be started";
        port = freePort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        if (d != nullptr) x.closeDisplay(d);
    }

    // Starts the program with the filter, the built-in settings but no wait for the
    // port and idle clients ended after 20 s (should a test stop half-way); returns
    // once it listens and shows its window (w).
    void start(const std::string &filter) {
        ASSERT_TRUE(dir.write("vlfilter." + std::to_string(port), filter));
        ASSERT_TRUE(dir.write("profile.ini", "[Vellaro." + std::to_string(port) + "]\nSettings=Vellaro 1.00 " +
                                                 std::to_string(port) + " 10 75 0 101111 600 20 0 1\n"));
        ASSERT_TRUE(program.start(VELLARO_BINARY, {"PORT", std::to_string(port)}, displayEnvironment(display, dir),
                                  dir.path()));
        ASSERT_TRUE(waitForListening(port, 10s)) << program.errors();
        d = x.openDisplay(display.name().c_str());
        ASSERT_NE(d, nullptr);
        w = waitForWindows(x, d, program.pid(), 1);
        ASSERT_NE(w, 0u) << "no window of the program on " << display.name();
    }
    std::string auditText() const { return readFile(dir.file("vlaudit." + std::to_string(port))); }

    X11 x;
    VirtualDisplay display;
    TempDir dir;
    ChildProcess program;
    int port = -1;
    Display *d = nullptr;
    Window w = 0;
};

TEST_F(WindowOnDisplay, ServesShowsTheStatusAndClosesThroughTheAccelerator) {
    ASSERT_NO_FATAL_FAILURE(start("parse arg , s\nif s = 'hold' then call sleep 3\nreturn 'STRING hello'\n"));
    // The keyboard map of an X server turns Ctrl+Alt+F3 into a switch to the third
    // virtual terminal, which no application receives. Give the F3 key plain F3
    // at every level, as a keyboard set up without server keys has it; the
    // program has read the new map long before the key is pressed.
    KeySym f3[] = {0xffc0, 0xffc0, 0xffc0, 0xffc0};
    x.changeMapping(d, x.keycode(d, 0xffc0), 4, f3, 1);
    x.sync(d, False);

    // Three transactions, two of them failing on the server's side.
    EXPECT_EQ(gopherFetch(port, "\r\n"), "hello\r\n.\r\n");
    resetConnection(port);
    resetConnection(port);
    // Nine clients at once, then one leaves: eight served (past the warning zone), peak nine.
    // Eight held in the filter for a while, the ninth answered at once.
    std::vector<int> idle;
    for (int i = 0; i < 9; ++i) idle.push_back(connectTo(port));
    for (int fd : idle) ASSERT_GE(fd, 0);
    const std::string audit = dir.file("vlaudit." + std::to_string(port));
    for (size_t i = 0; i + 1 < idle.size(); ++i) send(idle[i], "hold\r\n", 6, MSG_NOSIGNAL);
    ASSERT_TRUE(waitForRecords(audit, 'A', 11, 10s)) << "the eight clients were not all accepted";
    shutdown(idle.back(), SHUT_WR);
    std::string answer(64, '\0');
    EXPECT_GT(recv(idle.back(), answer.data(), answer.size(), MSG_WAITALL), 0);
    close(idle.back());
    idle.pop_back();

    // Wait until the gauge shows the peak beyond the red zone, then keep the picture.
    Picture shot;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        shot = grab(x, d, w);
        if (peakBeyondRed(shot)) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(peakBeyondRed(shot));
    EXPECT_EQ(shot.width, 440);  // the default frame size (no window manager adds a border)
    EXPECT_EQ(shot.height, 120);
    EXPECT_GT(shot.count(0xCECECE), static_cast<size_t>(shot.width * shot.height / 4));
    EXPECT_GT(shot.count(0x007F00), 0u);
    EXPECT_GT(shot.count(0xFF0000), 0u);
    EXPECT_GT(shot.count(0x7F007F), 0u);  // the errors: the peak bar and the suffix
    EXPECT_TRUE(writePng(x, shot, artifactsDir() + "/window.png"));

    for (int fd : idle) close(fd);
    // The clients end (their requests are answered: ten C records); then the
    // accelerator.
    EXPECT_TRUE(waitForRecords(audit, 'C', 10, 8s));
    x.setFocus(d, w, RevertToParent, CurrentTime);
    pressKeys(x, d, {0xffe3 /* Control_L */, 0xffe9 /* Alt_L */, 0xffc0 /* F3 */});
    int status = program.waitExit(5s);
    EXPECT_EQ(status, 0) << "the accelerator did not close the window\n" << program.errors();

    std::string text = readFile(audit);
    EXPECT_NE(text.find(" I 12 Close [2 errors]\r\n"), std::string::npos) << text;
}

// With a display a fatal error is the operator's to see: its notice stays up
// (a second window of the program) and the program keeps running until it is
// closed, then ends with 0. Nothing goes to stderr, and the audit file, closed
// by the fatal path, gets no Close record.
TEST_F(WindowOnDisplay, FatalErrorWaitsUnderItsNotice) {
    ASSERT_NO_FATAL_FAILURE(start("return 'BOGUS'\n"));
    EXPECT_EQ(gopherFetch(port, "\r\n"), "");
    EXPECT_NE(waitForWindows(x, d, program.pid(), 2), 0u) << "no fatal notice";
    ASSERT_TRUE(waitForBlockedSignal(program.pid(), SIGTERM, 5s));
    program.sendSignal(SIGTERM);
    EXPECT_EQ(program.waitExit(5s), 0);
    EXPECT_EQ(program.errors().find("vellaro:"), std::string::npos) << program.errors();
    const std::string audit = auditText();
    EXPECT_NE(audit.find(" F 1 Filter returned invalid verb 'BOGUS'\r\n"), std::string::npos) << audit;
    EXPECT_EQ(audit.find(" Close"), std::string::npos) << audit;
}

// SIGTERM while a client is served: the close waits under the delayed-close
// notice until the last client ends, or a second SIGTERM closes at once. Either
// way the Close record is written.
TEST(WindowSignals, CloseHeldByAClientEndsWithItOrWithASecondSignal) {
    for (bool secondSignal : {false, true}) {
        SCOPED_TRACE(secondSignal ? "second SIGTERM" : "last client ends");
        TempDir dir;
        ServerProcess server(dir);
        // The client is served: its line is in, and the filter takes a while.
        ASSERT_TRUE(server.writeFilter("call sleep 2; return 'STRING hello'"));
        ASSERT_TRUE(server.start());
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, "\r\n", 2, MSG_NOSIGNAL), 2);
        ASSERT_TRUE(server.waitForAudit("A 1 "));

        ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        ASSERT_TRUE(waitSignalTaken(server.pid(), SIGTERM, 5s));
        std::this_thread::sleep_for(300ms);  // room to end, which it must not take
        EXPECT_TRUE(server.running()) << "closed while a client was served";
        if (secondSignal) {
            ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        } else {
            // The filter ends; the answer goes out.
        }
        EXPECT_EQ(server.waitExit(5s), 0);
        close(fd);
        std::vector<std::string> closes;
        for (std::string r : server.auditRecords('I')) {
            if (!r.empty() && r.back() == '\r') r.pop_back();
            if (r.find(" Close") != std::string::npos) closes.push_back(r);
        }
        EXPECT_EQ(closes, std::vector<std::string>{"I 1 Close"}) << server.auditText();
    }
}

// The program ends with exit code 0 while a Response thread is still inside the
// filter: main's end must not pull anything from under the threads that live on.
TEST(WindowSignals, SecondSignalEndsTheProgramWhileAFilterRuns) {
    TempDir dir;
    ServerProcess server(dir);
    server.settings.auditFlags = "111111";  // with the S record
    ASSERT_TRUE(server.writeFilter("do forever\n  nop\nend"));
    ASSERT_TRUE(server.start());
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "x\r\n", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(server.waitForAudit("S 1 "));  // the selector is in: the filter runs

    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(waitSignalTaken(server.pid(), SIGTERM, 5s));
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.waitExit(5s), 0) << server.errors();
    close(fd);
    EXPECT_NE(server.auditText().find(" I 1 Close\r\n"), std::string::npos) << server.auditText();
}

}  // namespace
