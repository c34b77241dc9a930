/*
 * A process-wide flag joins the two sides: the handler stores true, interruptionRequested() polls
 * it, and nothing here resets it.
 */
#include "Interrupt.h"

#include <atomic>
#include <csignal>

namespace Kivdb {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void noteInterruption(int) {
    g_interrupted.store(true);
}

}  // namespace

void catchInterruption() {
    struct sigaction action {};
    // sa_flags stays zero, so without SA_RESTART a blocking read can fail with EINTR.
    action.sa_handler = noteInterruption;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interruptionRequested() {
    return g_interrupted.load();
}

}  // namespace Kivdb
