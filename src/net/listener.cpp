// Placeholder until the listener is written.
#include "net/listener.h"

void runListener(void *) {}
