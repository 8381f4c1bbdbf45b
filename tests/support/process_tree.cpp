/*
 * Walks the process tree and reads CPU use and command lines from the text files under /proc.
 * Processes may end between two reads, so an unreadable file yields empty text, which the callers
 * turn into their own answer for a missing process.
 */
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

// The whole file; what could be read when it went away meanwhile (a process
// that ends while its /proc files are read makes reads fail).
std::string readAll(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    // Read until the end, since /proc files do not tell their size beforehand.
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Linux lists children per thread that created them, hence the walk over all tasks. Each child is
// entered before its own descendants.
void addChildren(pid_t pid, std::vector<pid_t> &out) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::istringstream children(readAll(tasks + "/" + entry->d_name + "/children"));
        pid_t child;
        while (children >> child) {
            out.push_back(child);
            addChildren(child, out);
        }
    }
    closedir(dir);
}

}  // namespace

std::vector<pid_t> descendantProcesses(pid_t pid) {
    std::vector<pid_t> out;
    addChildren(pid, out);
    return out;
}

double cpuSeconds(pid_t pid) {
    std::string text = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or ')', so the last ')' is
    // the one to count from. Two characters on begins field 3.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    // Fields 14 and 15 are clock ticks: 250 user and 50 system ticks at 100 per second give 3.0.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double treeCpuSeconds(pid_t pid) {
    double total = cpuSeconds(pid);
    for (pid_t child : descendantProcesses(pid)) {
        double used = cpuSeconds(child);
        // A child that ended since the listing gives -1, which must not lower the total.
        if (used > 0) total += used;
    }
    return total;
}

std::string commandLine(pid_t pid) {
    std::string text = readAll("/proc/" + std::to_string(pid) + "/cmdline");
    // The words end in NUL: "sh", "-c", "ls" become "sh -c ls " here, and the trailing blank goes
    // below.
    for (char &c : text)
        if (c == '\0') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}
