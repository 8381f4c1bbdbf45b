// The disk's write-through append latency in a folder: the median (and p99) of
// 500 appends of a 60-byte line to a fresh O_DSYNC file, as the audit file is
// written. Prints "median_us p99_us".
//
//   build/bench/dsync_latency FOLDER [COUNT]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: dsync_latency FOLDER [COUNT]\n");
        return 2;
    }
    int count = argc > 2 ? atoi(argv[2]) : 500;
    std::string name = std::string(argv[1]) + "/dsync-latency.tmp";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_DSYNC, 0644);
    if (fd < 0) {
        perror(name.c_str());
        return 1;
    }
    const char line[] = "081500 A 12345 127.0.0.1 .................................\r\n";
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        if (write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
            perror("write");
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &b);
        us.push_back((b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3);
    }
    close(fd);
    unlink(name.c_str());
    std::sort(us.begin(), us.end());
    printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    return 0;
}
