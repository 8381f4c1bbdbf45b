// Shared by the audit, archive and server state tests: each test runs in a fresh
// temporary folder with the state reset, a fixed calendar clock and a poster that
// records what would have gone to the window.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "audit/audit.h"
#include "core/post.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/text.h"

namespace auditfixture {

inline std::atomic<time_t> clockNow{0};
inline time_t testClock() { return clockNow.load(); }

// Local calendar time of a date and time of day, as the server's clock would give it.
inline time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

struct Post {
    uint32_t message;
    uintptr_t param1;
};

inline std::mutex postLock;
inline std::vector<Post> posts;

// Stands for a window that takes each message as it is posted.
inline void recordPost(uint32_t message, uintptr_t param1, uintptr_t) {
    if (message == UM_CLIENTS_CHANGED) clientsChangedTaken();
    std::lock_guard<std::mutex> hold(postLock);
    posts.push_back({message, param1});
}

inline std::vector<uint32_t> postedMessages() {
    std::lock_guard<std::mutex> hold(postLock);
    std::vector<uint32_t> out;
    for (const Post &p : posts) out.push_back(p.message);
    return out;
}

inline std::string readFile(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &name, const std::string &content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool fileExists(const std::string &name) { return std::filesystem::exists(name); }

// Splits a file's text at CR LF; a final line without CR LF is kept as it is.
inline std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

inline std::string modeName(const ::testing::TestParamInfo<AuditWriteMode> &info) {
    return info.param == AUDIT_WRITE_EACH ? "EachLine" : "Grouped";
}

// Lowers the file size limit to `limit` bytes for the life of the object. The
// program's own handling of SIGXFSZ is installed, as main installs it, so that a
// write past the limit fails (or is cut short) as it does in the server.
class FileSizeLimit {
public:
    explicit FileSizeLimit(off_t limit) {
        startupCatchFileSizeSignal();
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }

private:
    rlimit saved{};
};

// The 31st of January 2024, 08:15:00 local time, unless a test moves the clock.
class AuditFixture : public ::testing::Test {
protected:
    void SetUp() override {
        stateResetForTest();
        auditResetForTest();
        {
            std::lock_guard<std::mutex> hold(postLock);
            posts.clear();
        }
        setWindowPoster(recordPost);
        clockNow = localTime(2024, 1, 31, 8, 15, 0);
        setCalendarSourceForTest(testClock);
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        savedDir = here;
        char pattern[] = "/tmp/vellaro-audit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workDir = pattern;
        ASSERT_EQ(chdir(workDir.c_str()), 0);
    }

    void TearDown() override {
        auditResetForTest();
        stateResetForTest();
        setWindowPoster(nullptr);
        setCalendarSourceForTest(nullptr);
        if (!savedDir.empty() && chdir(savedDir.c_str()) != 0) ADD_FAILURE() << "cannot go back";
        std::error_code ignored;
        if (!workDir.empty()) std::filesystem::remove_all(workDir, ignored);
    }

    std::string savedDir, workDir;
};

// The same, for each way of writing records.
class AuditModes : public AuditFixture, public ::testing::WithParamInterface<AuditWriteMode> {
protected:
    void SetUp() override {
        AuditFixture::SetUp();
        auditSetWriteMode(GetParam());
    }
};

}  // namespace auditfixture
