// Reception: a connection's way from its accept to a serving thread.
//
// The thread that accepted a connection reads what has arrived, without
// waiting. A complete request line is served at once on that thread. A line
// still incomplete goes, with its connection, into the reception set: one epoll
// set watched by one reception thread, holding no serving thread and no worker.
// Once its line completes there, the connection joins the ready queue, and an
// idle serving thread takes it (its epoll set holds the queue's event). So a
// client takes a client slot only once its request line is in, and connections
// that send nothing, or a byte now and then, cannot lock others out.
//
// The set is bounded in total (by what the descriptor limit leaves) and per
// client address (PERCLIENT); a connection over a bound is closed with an E
// record saying why. One still incomplete after the request-line limit
// (REQUESTLIMIT, else the inactive time-out) ends as an inactive transaction
// does, and a close or a fatal error ends every waiting connection with an E
// record.
//
// A connection passes through its stages in order: a preamble (room for one
// before the request line, such as a proxy's header or an encrypted session's
// handshake), then the request line. Each read goes through net/connection.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/transaction.h"
#include "request/parse.h"

// Where a connection is in its reception.
enum ArrivalStage {
    ARRIVAL_PREAMBLE,  // before the request line (nothing is expected there yet)
    ARRIVAL_LINE,      // the request line
};

// A connection on its way to being served: numbered, its A record queued.
struct Arrival {
    ArrivalStage stage = ARRIVAL_PREAMBLE;
    TRANSDATA record;
    char line[REQUEST_BUFFER_SIZE];
    size_t position = 0;    // where the next receive goes (see requestLineAdd)
    uint32_t received = 0;  // bytes received so far, already counted in bytesReceived
    uint32_t deadlineTick = 0;
    bool timed = false;     // deadlineTick applies
};

enum ReceptionRead {
    RECEPTION_COMPLETE,  // the line is in (a line end, or the client's close): serve it
    RECEPTION_MORE,      // nothing more has arrived yet
    RECEPTION_FAILED,    // the receive failed: counted, recorded, the connection is to be closed
};

// Makes an accepted connection an Arrival with an empty line.
void receptionBegin(Arrival &a, const TRANSDATA &record);

// Reads what has arrived, without waiting, and counts it.
ReceptionRead receptionRead(Arrival &a);

// Starts the reception thread and the ready queue. 0, or -1 when they cannot be
// set up (the caller reports the fatal error).
int receptionStart();

// Hands an incomplete connection to the reception set (a copy is kept). Over a
// bound it is closed with its E record instead.
void receptionAdd(const Arrival &a);

// A connection whose receive failed (counted and recorded by receptionRead):
// closed, its records put on disk.
void receptionFailed(const Arrival &a);

// Takes a ready connection: true with out filled, false when none is ready.
bool receptionTake(Arrival &out);

// Puts a ready connection back at the front of the queue, without a wake
// (nobody could take it now); receptionKick wakes a thread for it later.
void receptionPutBack(const Arrival &a);

// Wakes a thread for connections still in the ready queue.
void receptionKick();

// The ready queue's event: readable (one count per ready connection) while
// connections wait for a thread. For serving threads' epoll sets.
int receptionReadyEvent();

// How many connections the set may hold at once (what the descriptor limit
// leaves after the clients).
void receptionSetBound(uint32_t connections);

// The close or a fatal error: every waiting connection ends with its E record.
void receptionStop();
