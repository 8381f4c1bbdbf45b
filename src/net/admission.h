// The Run thread's wait for a free slot. It looks again as soon as a client ends
// (endTransaction's count-out, a watchdog halt), and at the latest after a given
// time, so a freed slot is taken at once instead of at the next periodic look.
#pragma once

#include <cstdint>

// How many clients have ended so far. Read it before testing whether a slot is
// free, and pass it to admissionWait: an end in between is then not missed.
uint64_t admissionMark();

// Waits until a client has ended since `mark` was read, or for `ms` milliseconds.
void admissionWait(uint64_t mark, uint32_t ms);

// Tells the Run thread that a client has ended. Any thread; costs no system call
// when the Run thread is not waiting.
void admissionWake();

// What a failed accept means.
enum AcceptFailure {
    ACCEPT_AGAIN,     // that connection only (gone, or taken by another thread): accept the next
    ACCEPT_SHORTAGE,  // short of descriptors or memory for now: the connection stays queued
    ACCEPT_FATAL,     // the listening socket is unusable
};
AcceptFailure acceptFailureKind(int error);
