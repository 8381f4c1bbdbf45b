// The listening sockets: opened, bound and listening before the first accept,
// shut down when the server stops taking clients.
//
// Every socket is non-blocking (several serving threads wait on each, and the
// one that loses the race for a connection must not block in accept) and
// close-on-exec (a filter's shell commands must not inherit it). TCP_DEFER_ACCEPT
// lets accept return once the first data is there, so the read right after it
// usually finds the whole request line.
#pragma once

struct ListenSockets {
    int count = 0;
    int fds[16];
};

// Opens, binds and listens on every configured address. 0, or -1 after reportFatal.
int listenSocketsOpen(ListenSockets &out);
void listenSocketsClose(ListenSockets &sockets);
