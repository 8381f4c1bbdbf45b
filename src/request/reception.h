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
// A connection passes through its stages in order: from a peer trusted to send
// one, the PROXY header (net/proxy_header.h), whose client address then stands
// for the connection's; then, when TLS is on, its first byte, where a TLS
// handshake is told from a plain request; the handshake, driven here without
// blocking; then the request line. A connection from a trusted peer is numbered,
// and its A record written, once its header is in, so that the A record names
// the real client and A records stay in number order, one per transaction. All
// of it, the header and the handshake included, counts as the request line's
// receiving: its bytes, the request-line limit, the set's bounds. Plain reads go
// through net/connection.h, TLS ones through net/tls.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/transaction.h"
#include "request/parse.h"

// Where a connection is in its reception.
enum ArrivalStage {
    ARRIVAL_PROXY,      // the PROXY header of a trusted peer
    ARRIVAL_PREAMBLE,   // the first bytes: a TLS handshake or a plain request (or, untrusted, a PROXY header)
    ARRIVAL_HANDSHAKE,  // the TLS handshake
    ARRIVAL_LINE,       // the request line
};

// A connection on its way to being served: numbered, its A record queued
// (from a trusted peer, only once its PROXY header is in; number 0 until then).
struct Arrival {
    ArrivalStage stage = ARRIVAL_LINE;
    TRANSDATA record;
    char line[REQUEST_BUFFER_SIZE];
    size_t position = 0;    // where the next receive goes (see requestLineAdd)
    uint32_t received = 0;  // bytes received so far, already counted in bytesReceived
    uint32_t deadlineTick = 0;
    bool timed = false;     // deadlineTick applies
    bool proxied = false;   // from a peer trusted to send a PROXY header
    std::string header;     // ARRIVAL_PROXY: the header's bytes so far; after it, bytes that followed it
    uint64_t tlsCounted = 0;  // socket bytes of the TLS session already counted
    uint32_t wants = 0;       // after RECEPTION_MORE: the epoll events to wait for (EPOLLIN or EPOLLOUT)
    uint32_t registered = 0;  // in the set: the events its epoll entry waits for
    char setAddress[CLIENT_TEXT_SIZE] = "";  // in the set: the address its per-client bound counts it under
};

enum ReceptionRead {
    RECEPTION_COMPLETE,  // the line is in (a line end, or the client's close): serve it
    RECEPTION_MORE,      // nothing more has arrived yet
    RECEPTION_FAILED,    // the receive failed: counted, recorded, the connection is to be closed
};

// Makes an accepted connection an Arrival with an empty line. proxied: the peer
// is trusted to send a PROXY header, which is then required; the record is not
// numbered yet.
void receptionBegin(Arrival &a, const TRANSDATA &record, bool proxied);

// Numbers the connection and queues its A record. Numbers and A records go in
// the same order, though several threads number connections at once.
void receptionNumber(TRANSDATA &record);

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
