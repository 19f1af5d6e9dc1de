// Background work in place of the platform's global dispatch queues: a detached thread per task.
#pragma once

#include <functional>

namespace platform {

enum class QueuePriority { Default, High };

// Runs `work` on a new detached thread. The high-priority queue raises the thread's scheduling
// priority where the process may, and goes on without it where it may not.
void dispatchAsync(QueuePriority priority, std::function<void()> work);

}  // namespace platform
