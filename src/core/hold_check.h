// A check, in builds with VELLARO_HOLD_CHECK (every build without NDEBUG, or the
// CMake option of that name), of how long a lock that serving needs is held: a
// hold longer than HOLD_CHECK_LIMIT_NS is reported on the diagnostic channel, so
// that slow work slipped in under a lock shows in any test or run with a viewer.
// Declared right after the lock is taken, it is destroyed just before the lock
// is let go. Other builds compile it to nothing.
#pragma once

#if !defined(NDEBUG) && !defined(VELLARO_HOLD_CHECK)
#define VELLARO_HOLD_CHECK 1
#endif

#ifdef VELLARO_HOLD_CHECK
#include "core/diag.h"
#include "core/text.h"

constexpr long HOLD_CHECK_LIMIT_NS = 20'000'000;

class LockHoldCheck {
public:
    explicit LockHoldCheck(const char *lockName) : name(lockName), start(monotonicNs()) {}
    ~LockHoldCheck() {
        long held = monotonicNs() - start;
        if (held > HOLD_CHECK_LIMIT_NS) diagPrintf("Long hold: %s held %ld ms\n", name, held / 1000000);
    }
    LockHoldCheck(const LockHoldCheck &) = delete;
    LockHoldCheck &operator=(const LockHoldCheck &) = delete;

private:
    const char *name;
    long start;
};
#else
class LockHoldCheck {
public:
    explicit LockHoldCheck(const char *) {}
};
#endif
