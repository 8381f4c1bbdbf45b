// The signal that halts a filter call in its worker process. The server sends
// it (net/transaction.cpp) and the worker catches it (request/worker/), so it
// lives here, on its own, where both ends can include it.
#pragma once

#include <csignal>

constexpr int WORKER_HALT_SIGNAL = SIGUSR1;
