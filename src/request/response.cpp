// Placeholder until Response threads are written.
#include "request/response.h"

int responseDispatch(TRANSDATA *) { return -1; }
void responseInstallHaltHandler() {}
