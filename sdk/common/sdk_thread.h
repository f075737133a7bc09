// Threads of the camera-maker libraries. They run inside a host's process, so each starts with
// the asynchronous signals blocked from its first instruction: the host's handlers run on the
// host's threads only, and a write to a closed pipe fails with EPIPE instead of ending the host.
#ifndef QUILLET_SDK_THREAD_H
#define QUILLET_SDK_THREAD_H

#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

// The calling thread's signal mask, as sdk_signals_block found it.
struct sdk_signal_mask_t {
#if !defined(_WIN32)
    sigset_t saved;
#endif
};

// Blocks every signal but those a fault raises on the faulting thread itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) on the calling thread.
inline sdk_signal_mask_t sdk_signals_block(void)
{
    sdk_signal_mask_t mask;
#if !defined(_WIN32)
    sigset_t block;
    sigfillset(&block);
    const int synchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
    for (int sig : synchronous) {
        sigdelset(&block, sig);
    }
    pthread_sigmask(SIG_BLOCK, &block, &mask.saved);
#endif
    return mask;
}

inline void sdk_signals_restore(const sdk_signal_mask_t& mask)
{
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &mask.saved, nullptr);
#else
    (void)mask;
#endif
}

// A std::thread started with the asynchronous signals blocked (it inherits the mask of the
// moment it is made); the calling thread's own mask is as before. Throws as std::thread does.
template <class... args_t> std::thread sdk_thread_start(args_t&&... args)
{
    sdk_signal_mask_t mask = sdk_signals_block();
    try {
        std::thread thread(std::forward<args_t>(args)...);
        sdk_signals_restore(mask);
        return thread;
    } catch (...) {
        sdk_signals_restore(mask);
        throw;
    }
}

#endif
