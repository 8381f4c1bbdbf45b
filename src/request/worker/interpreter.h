// The REXX interpreter as a filter worker runs it: the site's filter called as a
// subroutine with three arguments, its SAY and trace lines handed to a sink, its
// program kept parsed between calls, and a halt that reaches only the call it
// was meant for.
//
// One thread (the worker's only one) runs the interpreter. What it adds to a
// plain RexxStart:
//  - The program is read once per version of the file (device, inode, size,
//    modification time) and given to the interpreter in storage together with
//    its tokenized image, so later calls neither read nor parse it. Where it can,
//    the worker learns of a change from an inotify watch instead of a stat at
//    every call. A file that
//    cannot be read is left to the interpreter itself, which then reports it as
//    it always does (-3 for a program that cannot be read).
//  - The open-stream guard. At the end of every run the interpreter closes the
//    streams the program left open, and its loop for that frees an entry and
//    then follows it when two open streams are neighbours both in the order of
//    last use and in one bucket of its file table (the C library then gets a
//    freed handle and ends the process). Streams the interpreter has swapped out
//    (closed, to be reopened on next use) are passed over by that loop. So at the
//    program's termination exit a tiny program in storage asks for a command
//    with its input redirected from a stem that does not exist: before it looks
//    at the stem the interpreter swaps every open stream out, and the command
//    then fails, trapped, without running anything. The swapped-out entries stay
//    behind as a few dozen bytes each; the server ends a worker after a number of
//    calls, which returns them. A call that opened no stream needs none of this:
//    the opens are counted (the interpreter opens streams with fopen only).
//  - Halting. WORKER_HALT_SIGNAL carries the number of the call it is meant for;
//    the handler asks the interpreter to halt only while that call's program
//    itself runs (not while its termination is being handled), and a halt that
//    the program may have left pending is taken up after the run, so that the
//    next call starts clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where the filter's SAY and trace lines go (already cut to 1000 bytes, NULs as
// blanks). Called on the interpreter's thread, during the call.
using InterpreterLineSink = void (*)(const char *line, size_t length);

// Return values besides the interpreter's own (negated REXX error numbers, or 0
// and more for a completed run).
constexpr int INTERPRETER_NOT_FOUND = -3;  // the program cannot be read
constexpr int INTERPRETER_HALTED = -4;

struct InterpreterResult {
    int rc = 0;               // what RexxStart returned
    bool hasResult = false;   // the program returned a result
    std::string text;         // its first 1000 bytes
    // For a failed call (rc negative): its last trace lines, each ended by a line
    // end, at most 1000 bytes; the interpreter's own error report is among them.
    std::string errorLines;
};

// What the start registered: 0 for each part that is registered.
struct InterpreterRegistrations {
    long outputExit = 0;  // the output exit
    long functions = 0;   // the external functions for filters (request/worker/rexx_functions.h)
};

// Registers the exits and the external functions on the calling thread and
// installs the halt signal's handler.
InterpreterRegistrations interpreterStart(InterpreterLineSink sink);

// Runs the filter `procedure` (a path the interpreter can find; its identity is
// checked before every call) with three counted arguments.
void interpreterRun(uint32_t callNumber, const char *procedure, const char *const args[3],
                    const size_t lengths[3], InterpreterResult &out);

// For tests and the benchmark: how many times the program was read and parsed,
// and how many times the stream guard ran.
struct InterpreterCounts {
    long programReads = 0;
    long guardRuns = 0;
};
InterpreterCounts interpreterCounts();
