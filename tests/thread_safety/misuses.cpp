// SPDX-License-Identifier: Apache-2.0
// What the thread-safety analysis must refuse (scripts/check-thread-safety.sh
// compiles this once for each MISUSE and wants every one to fail), and the
// same state used right, with no MISUSE, which must compile. Shaped as the
// stop signal and the completion counter are: an atomic flag set under
// the lock and read without it, and a condition variable guarded by the
// lock that its waits and notices hold.
#include <atomic>

#include "base/mutex.h"

namespace {

struct Signal {
    loadgen::Mutex mutex;
    loadgen::Mutex other;
    std::atomic<bool> flag GUARDED_BY(mutex){false};
    loadgen::CondVar changed GUARDED_BY(mutex);

    bool isSet() const NO_THREAD_SAFETY_ANALYSIS { return flag.load(); }

    void use() {
#if MISUSE == 1  // the flag stored without its lock
        flag.store(true);
#elif MISUSE == 2  // the flag read without its lock, outside isSet
        static_cast<void>(flag.load());
#elif MISUSE == 3  // a wait under a lock that does not guard the condition
        loadgen::MutexLock lock(other);
        while (!isSet()) changed.wait(other);
#elif MISUSE == 4  // a notice without the lock
        changed.notifyAll();
#else
        loadgen::MutexLock lock(mutex);
        flag.store(true);
        changed.notifyAll();
        while (!isSet()) changed.wait(mutex);
#endif
    }
};

}  // namespace

int main() {
    Signal signal;
    signal.use();
    return signal.isSet() ? 0 : 1;
}
