// The Run thread: waits for the TCP/IP stack, listens on port and accepts.
#pragma once

// Body of the Run thread.
void runListener(void *unused);
