// Window messages and the one way other threads reach the operator window.
// The window system behind it registers a poster; until it does (and in logic
// tests that install none) posts are dropped.
#pragma once

#include <cstdint>

// Window-system message numbers the program uses (their names are in
// windowMessageName's table).
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_SIZE = 0x0007;
constexpr uint32_t WM_COMMAND = 0x0020;
constexpr uint32_t WM_HELP = 0x0022;
constexpr uint32_t WM_PAINT = 0x0023;
constexpr uint32_t WM_CLOSE = 0x0029;
constexpr uint32_t WM_QUIT = 0x002A;
constexpr uint32_t WM_SAVEAPPLICATION = 0x003E;
constexpr uint32_t WM_MINMAXFRAME = 0x0046;
constexpr uint32_t WM_BUTTON2DOWN = 0x0074;

// The program's own messages.
constexpr uint32_t USER_MESSAGE_BASE = 0x1000;
constexpr uint32_t UM_FINISH_CREATE = USER_MESSAGE_BASE + 10;
constexpr uint32_t UM_FATAL = USER_MESSAGE_BASE + 11;
constexpr uint32_t UM_REFRESH = USER_MESSAGE_BASE + 12;
// The clients being served changed (one admitted, one ended or halted), or an
// archive move began or ended: the window redraws, and quits once a close has
// no client and no move left.
constexpr uint32_t UM_CLIENTS_CHANGED = USER_MESSAGE_BASE + 13;
constexpr uint32_t UM_ARCHIVE_OK = USER_MESSAGE_BASE + 14;
constexpr uint32_t UM_ARCHIVE_FAILED = USER_MESSAGE_BASE + 15;
// UM_HELP is USER_MESSAGE_BASE + a string id (512, 514, 516).

using WindowPoster = void (*)(uint32_t message, uintptr_t param1, uintptr_t param2);

// Installed by the window system once the client window exists; nullptr removes it.
// Installing one also forgets a UM_CLIENTS_CHANGED that is still pending.
void setWindowPoster(WindowPoster poster);

// Queues a message for the client window and returns at once. Any thread.
//
// UM_CLIENTS_CHANGED is posted at most once until the window takes it: its handling
// reads the counts as they are then, so one message shows every change made
// before it, and a burst of clients wakes the window once instead of twice per
// request. A post while one is pending is dropped.
void postToWindow(uint32_t message, uintptr_t param1 = 0, uintptr_t param2 = 0);

// The window calls this as it begins to handle UM_CLIENTS_CHANGED, before it reads
// the counts: a change after this point posts a new message.
void clientsChangedTaken();
