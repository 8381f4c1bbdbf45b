// Placeholder until the channel is written: no viewer is ever found.
#include "core/diag.h"

#include <cstdio>

int diagPrintf(const char *, ...) { return 0; }

const char *windowMessageName(uint32_t message) {
    static char name[48];
    snprintf(name, sizeof name, "?? Unknown message %x", message);
    return name;
}
