#include "net/descriptors.h"

#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>

#include "core/diag.h"

DescriptorLimits descriptorRaiseLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    DescriptorLimits before = {limit.rlim_cur, limit.rlim_max};
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return before;
}

uint64_t descriptorsNeeded(uint32_t maxClients, uint64_t open) {
    return open + DESCRIPTOR_RESERVE + DESCRIPTORS_PER_CLIENT * maxClients;
}

uint64_t descriptorsOpen() {
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    uint64_t count = 0;
    while (const struct dirent *entry = readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    closedir(folder);
    return count > 0 ? count - 1 : 0;  // less the one this listing holds
}

bool descriptorCheckAtStart(uint32_t maxClients) {
    descriptorRaiseLimit();
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    uint64_t needed = descriptorsNeeded(maxClients, descriptorsOpen());
    if (needed <= limit.rlim_cur) return true;
    char text[160];
    snprintf(text, sizeof text, "Descriptor limit %llu is too low for %u clients: about %llu may be needed\n",
             static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned>(maxClients),
             static_cast<unsigned long long>(needed));
    fprintf(stderr, "%s: %s", "Vellaro", text);
    fflush(stderr);
    diagPrintf("%s", text);
    return false;
}
