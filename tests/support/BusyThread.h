// A thread that counts as fast as it can until it is destroyed: whether it stands still or runs
// shows whether a suspension holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/threads/Threads.h"

namespace zcrtest {

struct BusyThread {
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> stop{false};
  std::atomic<platform::ThreadId> id{0};
  std::thread thread{[this] {
    id = platform::currentThreadId();
    while (!stop.load(std::memory_order_relaxed)) progress.fetch_add(1, std::memory_order_relaxed);
  }};

  BusyThread() {
    while (id == 0 || progress == 0) std::this_thread::yield();
  }
  ~BusyThread() {
    stop = true;
    thread.join();
  }
  BusyThread(const BusyThread&) = delete;
  BusyThread& operator=(const BusyThread&) = delete;

  // No progress during 100 ms.
  bool stalls() const {
    const uint64_t before = progress.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return progress.load() == before;
  }
  // Progress within 10 s: a resumed thread on a loaded machine may wait long for a processor.
  bool runsAgain() const {
    const uint64_t before = progress.load();
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      if (progress.load() != before) return true;
    }
    return false;
  }
};

}  // namespace zcrtest
