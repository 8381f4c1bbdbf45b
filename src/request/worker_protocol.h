// What the server and its filter worker processes (vlworker) say to each other.
//
// A worker runs the REXX interpreter for one Response thread of the server, one
// call at a time. The two ends hold a SOCK_SEQPACKET socket pair: every message
// is one packet, a WorkerMessage header followed by its payload, so a message
// never arrives in pieces and never mixes with the next one.
//
//   worker -> server  WORKER_READY    once, at start: value = the output exit's registration result,
//                                     number = the external functions' (0: registered)
//   server -> worker  WORKER_CALL     number = the call's number; value = the CPU the calling thread
//                                     runs on (-1: unknown), which the worker moves to;
//                                     payload = five counted texts:
//                                     the procedure name, arg(1), arg(2), arg(3), and the name of
//                                     the diagnostic viewer's queue
//   worker -> server  WORKER_LINE     a SAY or trace line of the running filter (payload, at most
//                                     1000 bytes, NUL bytes already turned into blanks); sent only
//                                     while the viewer's queue exists, as the server's own
//                                     diagnostic calls write only then
//   worker -> server  WORKER_RESULT   number = the call's number; value = what RexxStart returned;
//                                     flags WORKER_HAS_RESULT when the program gave a result, whose
//                                     first 1000 bytes are the payload; for a failed call (value
//                                     negative) flags WORKER_ERROR_LINES instead, and the payload is
//                                     the call's last trace lines, each ended by a line end, which
//                                     hold the interpreter's own report of the error
//
// The worker is halted with WORKER_HALT_SIGNAL sent by sigqueue with the call's
// number as its value: a signal meant for a call that has already ended does
// nothing to the next one. The worker ends when its socket reaches its end, or
// when the server ends, and takes its whole process group (the commands its
// filter started) with it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/halt_signal.h"

constexpr int WORKER_SOCKET_FD = 3;           // the worker's end of the pair, in the worker
constexpr size_t WORKER_TEXT_LIMIT = 1000;    // a line or a result carries at most this much
constexpr size_t WORKER_CALL_TEXT_LIMIT = 4096;  // each text of a call
constexpr size_t WORKER_CALL_TEXTS = 5;
constexpr size_t WORKER_MESSAGE_SIZE = WORKER_CALL_TEXTS * (WORKER_CALL_TEXT_LIMIT + 2) + 64;  // room for any message

enum WorkerMessageType : uint32_t {
    WORKER_READY = 1,
    WORKER_CALL = 2,
    WORKER_LINE = 3,
    WORKER_RESULT = 4,
};

constexpr uint32_t WORKER_HAS_RESULT = 1;
constexpr uint32_t WORKER_ERROR_LINES = 2;

struct WorkerMessage {
    uint32_t type;
    uint32_t number;
    int32_t value;
    uint32_t flags;
    uint32_t length;  // bytes of payload after the header
};

// A call's texts, as pointers into a message buffer or the caller's storage.
struct WorkerCallTexts {
    const char *text[WORKER_CALL_TEXTS];
    uint16_t length[WORKER_CALL_TEXTS];
};

// Builds a message in buffer (WORKER_MESSAGE_SIZE bytes). Returns its size.
inline size_t workerMessageBuild(char *buffer, uint32_t type, uint32_t number, int32_t value, uint32_t flags,
                                 const char *payload, size_t length) {
    if (length > WORKER_MESSAGE_SIZE - sizeof(WorkerMessage)) length = WORKER_MESSAGE_SIZE - sizeof(WorkerMessage);
    WorkerMessage header = {type, number, value, flags, static_cast<uint32_t>(length)};
    memcpy(buffer, &header, sizeof header);
    if (length > 0) memcpy(buffer + sizeof header, payload, length);
    return sizeof header + length;
}

// Builds a WORKER_CALL message from its texts; texts longer than WORKER_CALL_TEXT_LIMIT are cut.
inline size_t workerCallBuild(char *buffer, uint32_t number, int32_t cpu, const char *const texts[WORKER_CALL_TEXTS]) {
    char *out = buffer + sizeof(WorkerMessage);
    for (size_t i = 0; i < WORKER_CALL_TEXTS; ++i) {
        size_t n = strnlen(texts[i], WORKER_CALL_TEXT_LIMIT);
        uint16_t length = static_cast<uint16_t>(n);
        memcpy(out, &length, sizeof length);
        memcpy(out + sizeof length, texts[i], n);
        out += sizeof length + n;
    }
    size_t payload = static_cast<size_t>(out - (buffer + sizeof(WorkerMessage)));
    WorkerMessage header = {WORKER_CALL, number, cpu, 0, static_cast<uint32_t>(payload)};
    memcpy(buffer, &header, sizeof header);
    return sizeof header + payload;
}

// Reads the header of a received packet of size bytes. False when the packet is
// shorter than its header says.
inline bool workerMessageRead(const char *buffer, size_t size, WorkerMessage &header, const char **payload) {
    if (size < sizeof header) return false;
    memcpy(&header, buffer, sizeof header);
    if (header.length > size - sizeof header) return false;
    *payload = buffer + sizeof header;
    return true;
}

// Takes the counted texts apart. False when they do not fit the payload.
inline bool workerCallRead(const char *payload, size_t length, WorkerCallTexts &out) {
    size_t at = 0;
    for (size_t i = 0; i < WORKER_CALL_TEXTS; ++i) {
        uint16_t n;
        if (length - at < sizeof n) return false;
        memcpy(&n, payload + at, sizeof n);
        at += sizeof n;
        if (n > WORKER_CALL_TEXT_LIMIT || length - at < n) return false;
        out.text[i] = payload + at;
        out.length[i] = n;
        at += n;
    }
    return true;
}
