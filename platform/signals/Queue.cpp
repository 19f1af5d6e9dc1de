#include "platform/signals/Queue.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace platform {

void dispatchAsync(QueuePriority priority, std::function<void()> work) {
  auto task = std::make_shared<std::function<void()>>(std::move(work));
  std::thread([priority, task] {
    if (priority == QueuePriority::High) {
      // A lower nice value is the priority an unprivileged process may not always take.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
    }
    (*task)();
  }).detach();
}

}  // namespace platform
