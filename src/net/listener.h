// The Run thread: waits for the TCP/IP stack, listens on the port and accepts.
#pragma once

// Body of the Run thread.
void runListener(void *unused);
