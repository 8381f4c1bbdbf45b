// A recording WindowHost for the window logic tests: no display. It keeps the
// posted messages in a queue that the test (or an open message box, as on the
// real window system) delivers, records every call in a log, keeps the menu item
// states and the profile in memory, and draws on a recording surface.
//
// Message boxes behave as on Qt: while one is up, posted messages are delivered
// (inside onBox the test may post or deliver more); a posted quit takes every
// box down (it returns BOX_NONE), and no box opens once quit has been posted.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/post.h"
#include "ui/host.h"
#include "ui/profile.h"
#include "ui/settings.h"
#include "ui/status.h"
#include "ui/window.h"

struct PostedEntry {
    uint32_t message;
    uintptr_t p1, p2;
};

// The process's posted-message queue for these tests (postToWindow lands here).
inline std::deque<PostedEntry> &postedQueue() {
    static std::deque<PostedEntry> queue;
    return queue;
}

inline void fakePoster(uint32_t m, uintptr_t a, uintptr_t b) { postedQueue().push_back({m, a, b}); }

class MemoryProfile : public ProfileStore {
public:
    std::map<std::string, std::string> values;  // "app/key" -> text
    std::vector<std::string> writes;             // "key=text", in order

    int readText(const char *app, const char *key, char *buffer, int size) override {
        auto it = values.find(std::string(app) + "/" + key);
        std::string v = it == values.end() ? "" : it->second;
        if (static_cast<int>(v.size()) > size - 1) v.resize(static_cast<size_t>(size - 1));
        std::copy(v.begin(), v.end(), buffer);
        buffer[v.size()] = '\0';
        return static_cast<int>(v.size()) + 1;
    }
    bool writeText(const char *app, const char *key, const char *text) override {
        values[std::string(app) + "/" + key] = text;
        writes.push_back(std::string(key) + "=" + text);
        return true;
    }
};

// One drawing call, in bottom-left coordinates.
struct DrawCall {
    std::string kind;  // "box", "line", "text"
    int32_t x0, y0, x1, y1;
    uint32_t rgb;
    std::string text;
};

// Records every call; text is 6 pixels per character (or textFails makes every
// text draw report failure).
class RecordingSurface : public StatusSurface {
public:
    std::vector<DrawCall> calls;
    bool textFails = false;

    void fillBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) override {
        calls.push_back({"box", x0, y0, x1, y1, rgb, ""});
    }
    void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) override {
        calls.push_back({"line", x0, y0, x1, y1, rgb, ""});
    }
    bool text(int32_t x, int32_t y, const char *t, uint32_t rgb) override {
        calls.push_back({"text", x, y, x + textWidth(t), y, rgb, t});
        return !textFails;
    }
    int32_t textWidth(const char *t) override { return 6 * static_cast<int32_t>(std::string(t).size()); }

    std::vector<DrawCall> texts() const {
        std::vector<DrawCall> out;
        for (const DrawCall &c : calls)
            if (c.kind == "text") out.push_back(c);
        return out;
    }
};

struct BoxSeen {
    std::string text, caption;
    BoxButtons buttons;
    BoxIcon icon;
};

class FakeHost : public WindowHost {
public:
    OperatorWindow *window = nullptr;
    std::vector<std::string> log;
    std::vector<BoxSeen> boxes;
    std::function<void(const BoxSeen &)> onBox;  // runs while the box is up
    int boxAnswer = BOX_OK;
    int quits = 0;
    int archiveStarts = 0;
    int archiveResult = 0;
    std::vector<int> dialogs;
    std::map<std::pair<HostMenu, int>, bool> enabled, checked;
    bool menuBarOnFrame = true;
    std::string title, taskTitle;
    FrameState frame{100, 200, 400, 150, false, false};
    MemoryProfile store;
    RecordingSurface bitmap, screen;
    PaintRect paintRect{0, 0, 0, 0};
    int32_t width = 300, height = 100;
    int failStep = 0;  // 1 device, 2 surface, 3 bitmap, 4 select, 5 colours
    bool iconMissing = false;
    bool noDisplay = false;  // what headless() answers

    // Delivers queued messages until the queue is empty or quit was posted.
    void pump() {
        while (!postedQueue().empty() && quits == 0) {
            PostedEntry e = postedQueue().front();
            postedQueue().pop_front();
            windowProcedure(*window, e.message, e.p1, e.p2);
        }
    }

    bool screenOpen() override { return log.push_back("screenOpen"), true; }
    void screenFontMetrics(int32_t &a, int32_t &d) override {
        log.push_back("fontMetrics");
        a = 12;
        d = 3;
    }
    bool loadProgramIcon() override { return log.push_back("loadIcon"), !iconMissing; }
    void loadPopupMenu() override { log.push_back("loadPopup"); }
    void setFrameIcon() override { log.push_back("setFrameIcon"); }
    void defaultFramePosition(int32_t &x, int32_t &y, int32_t &w, int32_t &h) override {
        log.push_back("defaultPosition");
        x = 10, y = 20, w = 440, h = 120;
    }
    void clientSizeForFrame(int32_t w, int32_t h, int32_t &cw, int32_t &ch) override {
        log.push_back("clientSizeForFrame " + std::to_string(w) + "x" + std::to_string(h));
        cw = w - 4, ch = h - 30;
    }
    bool setFrameTitle(const char *t) override { return title = t, log.push_back("title " + title), true; }
    bool addTaskListEntry(const char *t) override { return taskTitle = t, log.push_back("taskList " + taskTitle), true; }
    void removeTaskListEntry() override { log.push_back("removeTaskList"); }
    void showFrame(int32_t x, int32_t y, int32_t w, int32_t h, FrameShow how) override {
        const char *names[] = {"normal", "min", "max"};
        log.push_back("show " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                      std::to_string(h) + " " + names[static_cast<int>(how)]);
    }
    void activateClient() override { log.push_back("activate"); }
    void minimizeFrame() override { log.push_back("minimize"); }
    FrameState frameState() override { return frame; }
    void setMenuItemEnabled(HostMenu m, int id, bool on) override { enabled[{m, id}] = on; }
    void setMenuItemChecked(HostMenu m, int id, bool on) override { checked[{m, id}] = on; }
    void placeMenuBar(bool onFrame) override {
        menuBarOnFrame = onFrame;
        log.push_back(onFrame ? "menuBar frame" : "menuBar holder");
    }
    void showPopupMenu(int32_t x, int32_t y) override {
        log.push_back("popup " + std::to_string(x) + " " + std::to_string(y));
    }
    void invalidateClient() override { log.push_back("invalidate"); }
    void postQuit() override {
        ++quits;
        log.push_back("quit");
    }
    int messageBox(const char *text, const char *caption, BoxButtons b, BoxIcon i) override {
        if (quits > 0) return BOX_NONE;
        boxes.push_back({text, caption, b, i});
        log.push_back(std::string("box ") + caption);
        BoxSeen seen = boxes.back();
        if (onBox) onBox(seen);
        pump();
        return quits > 0 ? BOX_NONE : boxAnswer;
    }
    bool loadString(int id, char *buffer, size_t size) override {
        const char *t = windowStringResource(id);
        if (t == nullptr) return false;
        snprintf(buffer, size, "%s", t);
        return true;
    }
    void runDialog(int id) override {
        dialogs.push_back(id);
        log.push_back("dialog " + std::to_string(id));
    }
    int startArchiveThread() override { return ++archiveStarts, archiveResult; }
    ProfileStore &profile() override { return store; }
    uint32_t lastError() override { return 0x2a; }
    bool headless() override { return noDisplay; }

    void clientSize(int32_t &w, int32_t &h) override { w = width, h = height; }
    bool openMemoryDevice() override { return failStep != 1; }
    bool createStatusSurface(int32_t, int32_t) override { return failStep != 2; }
    bool createStatusBitmap(int32_t, int32_t) override { return failStep != 3; }
    bool selectStatusBitmap() override { return failStep != 4; }
    bool statusSurfaceRgb() override { return failStep != 5; }
    StatusSurface &statusSurface() override { return bitmap; }
    void releaseStatusBitmap() override { log.push_back("releaseBitmap"); }
    void destroyStatusSurface() override { log.push_back("destroySurface"); }
    void closeMemoryDevice() override { log.push_back("closeDevice"); }
    PaintRect beginPaint() override { return log.push_back("beginPaint"), paintRect; }
    StatusSurface &screenSurface() override { return screen; }
    bool copyStatusToScreen(const PaintRect &r) override {
        log.push_back("copy " + std::to_string(r.xLeft) + " " + std::to_string(r.yBottom) + " " +
                      std::to_string(r.xRight) + " " + std::to_string(r.yTop));
        return true;
    }
    void endPaint() override { log.push_back("endPaint"); }
};
