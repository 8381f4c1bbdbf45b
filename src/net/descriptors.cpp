#include "net/descriptors.h"

#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>

#include "core/diag.h"

namespace {

uint64_t openBeforeClients = 0;  // descriptors open at the start, before any client

// Clients that fit at once in `limit` descriptors with `open` of them in use
// before any client; UINT32_MAX when the limit is too large to matter.
uint32_t descriptorClientsThatFit(uint64_t limit, uint64_t open) {
    uint64_t used = open + DESCRIPTOR_RESERVE;
    if (limit <= used) return 0;
    uint64_t fit = (limit - used) / DESCRIPTORS_PER_CLIENT;
    return fit >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fit);
}

// Descriptors open in the process now (counted in /proc/self/fd); 0 when unknown.
uint64_t descriptorsOpen() {
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    uint64_t count = 0;
    while (const struct dirent *entry = readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    closedir(folder);
    return count > 0 ? count - 1 : 0;  // less the one this listing holds
}

}  // namespace

void descriptorWarn(const char *format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    fprintf(stderr, "%s: %s", "Vellaro", text);
    fflush(stderr);
    diagPrintf("%s", text);
}

uint32_t descriptorPrepare(uint32_t maxClients) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    }
    uint32_t fit = descriptorClientsThatFit(limit.rlim_cur, openBeforeClients);
    if (maxClients > fit)
        descriptorWarn("Descriptor limit %llu holds %u clients at once, fewer than the client limit of %u\n",
                       static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned>(fit),
                       static_cast<unsigned>(maxClients));
    return fit;
}

uint32_t descriptorCheckAtStart(uint32_t maxClients) {
    openBeforeClients = descriptorsOpen();
    return descriptorPrepare(maxClients);
}

uint32_t descriptorsLeftForWaiting(uint32_t clients) {
    constexpr uint32_t AT_LEAST = 8;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    uint64_t used = openBeforeClients + DESCRIPTOR_RESERVE + static_cast<uint64_t>(clients) * DESCRIPTORS_PER_CLIENT;
    uint64_t left = limit.rlim_cur > used ? (limit.rlim_cur - used) / 2 : 0;
    if (left < AT_LEAST) return AT_LEAST;
    return left >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}
