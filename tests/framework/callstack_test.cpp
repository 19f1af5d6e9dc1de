#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"
#include "platform/storage/Files.h"
#include "platform/threads/Stack.h"
#include "platform/threads/Threads.h"

using namespace std::chrono_literals;

namespace parked {

// Spins until told to stop; records the return address into its caller once.
__attribute__((noinline)) void spin(std::atomic<uint64_t>& progress, std::atomic<void*>& caller,
                                    std::atomic<bool>& stop) {
  // This address lies in outer, just after its call, and is what the capture must report as the
  // second frame.
  caller = __builtin_return_address(0);
  while (!stop.load(std::memory_order_relaxed)) progress.fetch_add(1, std::memory_order_relaxed);
}

__attribute__((noinline)) void outer(std::atomic<uint64_t>& progress, std::atomic<void*>& caller,
                                     std::atomic<bool>& stop) {
  spin(progress, caller, stop);
  asm volatile("");  // keeps the call from becoming a jump
}

}  // namespace parked

namespace {

struct Parked {
  std::atomic<uint64_t> progress{0};
  std::atomic<void*> caller{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> id{0};
  // Declared last, so the atomics it uses are initialized before it starts.
  std::thread thread{[this] {
    id = platform::currentThreadId();
    parked::outer(progress, caller, stop);
  }};
  // Returns only once the caller is noted and the counter moves, so a suspension from here on
  // finds the thread inside spin.
  Parked() {
    while (caller == nullptr || progress == 0) std::this_thread::yield();
  }
  // The thread has to be running again by now; a suspended one would never see the flag, and the
  // join would hang.
  ~Parked() {
    stop = true;
    thread.join();
  }
  // The loop counts without pause, so a counter that stands still for 50 ms means a stopped
  // thread.
  bool stalls() const {
    uint64_t before = progress;
    std::this_thread::sleep_for(50ms);
    return progress == before;
  }
  // Progress within 10 s: a resumed thread on a loaded machine may wait long for its turn.
  bool runsAgain() const {
    const uint64_t before = progress;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (progress != before) return true;
    }
    return false;
  }
};

bool inSpin(void* address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  auto start = reinterpret_cast<uintptr_t>(&parked::spin);
  // The function's length is not known here, so 512 bytes from its start serve as the bound.
  return at >= start && at < start + 512;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
    platform::prepareStackCapture();
    // Makes the test's own thread the dispatch thread, so captures of other threads go by signal.
    dispatchThread = platform::currentThreadId();
  }
  void* frames[kCallstackCapacity] = {};
};

__attribute__((noinline)) int captureOwnStack(void** frames, void** caller) {
  *caller = __builtin_return_address(0);
  uint32_t self = platform::currentThreadId();
  int count = zeltoCrashreporterGetCallstack(self, frames, static_cast<int>(self));
  asm volatile("");
  return count;
}

}  // namespace

TEST_F(Capture, ParkedThreadsStartAtTheInterruptedInstructionAndStaySuspended) {
  std::vector<std::unique_ptr<Parked>> threads;
  // Held by pointer because a Parked cannot be moved: its thread keeps the object's address.
  for (int i = 0; i < 3; ++i) threads.push_back(std::make_unique<Parked>());
  for (auto& t : threads) ASSERT_TRUE(platform::suspendThread(t->id));
  for (auto& t : threads) {
    int count = zeltoCrashreporterGetCallstack(t->id, frames, static_cast<int>(t->id.load()));
    ASSERT_GE(count, 3);
    EXPECT_TRUE(inSpin(frames[0])) << frames[0];
    // The frame after the interrupted instruction must be the return address, with no entry of the
    // signal handler left in between.
    EXPECT_EQ(frames[1], t->caller.load());
    EXPECT_TRUE(t->stalls()) << "the target suspends itself again after answering";
  }
  // One resume per thread, as the dispatch does, lets every thread run again.
  platform::ThreadId all[256];
  size_t total = platform::listThreads(all, 256);
  // The list also holds threads that were never suspended, so the results are ignored. One resume
  // each must be enough, which shows that a capture leaves its target suspended just once.
  for (size_t i = 0; i < total; ++i) platform::resumeThread(all[i]);
  for (auto& t : threads) EXPECT_TRUE(t->runsAgain());
}

TEST_F(Capture, DispatchThreadStackStartsAtItsCaller) {
  void* caller = nullptr;
  int count = captureOwnStack(frames, &caller);
  ASSERT_GE(count, 2);
  auto first = reinterpret_cast<uintptr_t>(frames[0]);
  auto start = reinterpret_cast<uintptr_t>(&captureOwnStack);
  // The first entry is a return address inside the function, after a call, so it cannot be the
  // first byte; hence the strict comparison.
  EXPECT_TRUE(first > start && first < start + 512);
  EXPECT_EQ(frames[1], caller);
}

TEST_F(Capture, NullThreadGivesNothing) {
  EXPECT_EQ(zeltoCrashreporterGetCallstack(0, frames, 0), 0);
  Parked running;  // not suspended: cannot be resumed, so nothing is sent
  EXPECT_EQ(zeltoCrashreporterGetCallstack(running.id, frames, static_cast<int>(running.id.load())),
            0);
}

TEST_F(Capture, SilentTargetCostsTheTimeoutAndLeavesNoStaleCount) {
  Parked answering;
  ASSERT_TRUE(platform::suspendThread(answering.id));
  // A successful capture comes first, so that a count left over from it would show up in the
  // result for the silent thread.
  ASSERT_GT(
      zeltoCrashreporterGetCallstack(answering.id, frames, static_cast<int>(answering.id.load())),
      0);

  std::atomic<uint32_t> id{0};
  std::atomic<bool> done{false};
  std::thread blocking([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Published after the signal is blocked, so the thread cannot be suspended and captured while
    // it could still answer.
    id = platform::currentThreadId();
    while (!done) std::this_thread::sleep_for(1ms);
  });
  while (id == 0) std::this_thread::yield();
  ASSERT_TRUE(platform::suspendThread(id));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zeltoCrashreporterGetCallstack(id, frames, static_cast<int>(id.load())), 0);
  // An early return would mean that the capture gave up without waiting for the answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  done = true;
  // Needs no resume here: the capture had already resumed the thread, and with the signal blocked
  // it never reached the handler that stops it again.
  blocking.join();
  ASSERT_TRUE(platform::resumeThread(answering.id));
}

namespace {

struct Deep {
  void* frames[kCallstackCapacity];
  // Stays at -1 if the capture never ran, which no expected count equals.
  int count = -1;
  std::atomic<bool> parkedDeep{false};
  std::atomic<bool> release{false};
  std::atomic<uint32_t> id{0};
  bool park = false;
};

__attribute__((noinline)) void recurse(int depth, Deep* deep) {
  // Depth 5000 leaves 5001 calls on the stack, and the innermost one either parks or captures
  // itself.
  if (depth > 0) {
    recurse(depth - 1, deep);
  } else if (deep->park) {
    deep->id = platform::currentThreadId();
    // Set after the id, so whoever sees this flag can use the id.
    deep->parkedDeep = true;
    while (!deep->release.load(std::memory_order_relaxed)) asm volatile("");
  } else {
    uint32_t self = platform::currentThreadId();
    // The deep thread captures itself and so has to be the dispatch thread for the call.
    dispatchThread = self;
    deep->count = zeltoCrashreporterGetCallstack(self, deep->frames, static_cast<int>(self));
  }
  // Work after the recursive call keeps it from being turned into a jump or a loop, which would
  // leave no deep stack.
  asm volatile("");
}

pthread_t startDeep(Deep* deep) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 256 MiB, far more than 5000 small frames need.
  pthread_attr_setstacksize(&attributes, 256u << 20);
  pthread_t thread;
  pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        recurse(5000, static_cast<Deep*>(argument));
        return nullptr;
      },
      deep);
  pthread_attr_destroy(&attributes);
  return thread;
}

bool inRecurse(void* address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  auto start = reinterpret_cast<uintptr_t>(&recurse);
  return at >= start && at < start + 512;
}

}  // namespace

TEST_F(Capture, StacksDeeperThanTheBufferStopAtItsEnd) {
  // The dispatch thread's own stack, less the capture's frame.
  static Deep own;
  pthread_join(startDeep(&own), nullptr);
  // The walk fills the buffer, and dropping the capture's own entry leaves one less. The last
  // valid index is therefore the capacity minus 2.
  EXPECT_EQ(own.count, kCallstackCapacity - 1);
  EXPECT_TRUE(inRecurse(own.frames[0]));
  EXPECT_TRUE(inRecurse(own.frames[kCallstackCapacity - 2]));

  // A suspended thread: the buffer is filled, then the handler's own entries are dropped.
  static Deep parkedDeep;
  parkedDeep.park = true;
  pthread_t thread = startDeep(&parkedDeep);
  while (!parkedDeep.parkedDeep) std::this_thread::yield();
  ASSERT_TRUE(platform::suspendThread(parkedDeep.id));
  // The thread above made itself the dispatch thread and has ended, so the role returns to the
  // test's thread.
  dispatchThread = platform::currentThreadId();
  int count =
      zeltoCrashreporterGetCallstack(parkedDeep.id, frames, static_cast<int>(parkedDeep.id.load()));
  // Allows at most seven entries to be dropped for the handler.
  EXPECT_GT(count, kCallstackCapacity - 8);
  EXPECT_LE(count, kCallstackCapacity);
  for (int i = 0; i < count; ++i) ASSERT_TRUE(inRecurse(frames[i])) << i;
  ASSERT_TRUE(platform::resumeThread(parkedDeep.id));
  // Follows the resume, as the thread can see the flag only while it runs.
  parkedDeep.release = true;
  pthread_join(thread, nullptr);
}

namespace {

// A thread parked in a blocking read `depth` frames down, on a stack large enough for any depth.
struct Reading {
  explicit Reading(int depth, bool blockCaptureSignal = false)
      : depth_(depth), blockCaptureSignal_(blockCaptureSignal) {
    if (pipe(fds_) != 0) std::abort();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256u << 20);
    pthread_create(
        &thread_, &attributes,
        [](void* self) -> void* {
          static_cast<Reading*>(self)->run();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attributes);
    // Sleeping in the kernel: inside the read.
    const std::string stat = "/proc/self/task/" + std::to_string(waitForId()) + "/stat";
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      const std::string text = platform::readFile(stat).value_or("");
      const auto name = text.rfind(')');
      if (name != std::string::npos && text.compare(name, 3, ") S") == 0) return;
    }
    ADD_FAILURE() << "never blocked";
  }
  ~Reading() {
    // Closing the write end makes the read return 0, which ends the thread. The read end stays
    // open until the join because the thread still uses it.
    close(fds_[1]);
    pthread_join(thread_, nullptr);
    close(fds_[0]);
  }
  uint32_t waitForId() {
    while (id == 0) std::this_thread::yield();
    return id;
  }
  std::atomic<uint32_t> id{0};

 private:
  __attribute__((noinline)) void descend(int level) {
    if (level > 0) {
      descend(level - 1);
    } else {
      char byte;
      // Nothing is ever written to the pipe, so the read blocks. A failed read, such as one
      // interrupted by a signal, gives -1 and is tried again; only end of file ends the loop.
      while (read(fds_[0], &byte, 1) != 0) {
      }
    }
    asm volatile("");
  }
  void run() {
    if (blockCaptureSignal_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR2);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    // Published after the mask is set, so whoever has the id finds the thread already masked if it
    // was asked for.
    id = platform::currentThreadId();
    descend(depth_);
  }
  int depth_;
  bool blockCaptureSignal_;
  int fds_[2];
  pthread_t thread_;
};

}  // namespace

TEST_F(Capture, StacksRecordedAsThreadsStopAreTheCapturesEntries) {
  ASSERT_TRUE(prepareCallstackRecording());
  std::vector<std::unique_ptr<Reading>> threads;
  for (int depth : {0, 3, 30, 5000}) threads.push_back(std::make_unique<Reading>(depth));
  Reading masked(3, true);
  std::vector<uint32_t> ids;
  for (auto& t : threads) ids.push_back(t->id);
  ids.push_back(masked.id);
  // Has to come before the suspension, because the stacks are taken while the threads stop.
  armCallstackRecording(ids.data(), ids.size());
  bool stopped[8] = {};
  const size_t stoppedCount = platform::suspendThreads(ids.data(), ids.size(), stopped);
  // Runs also when a failed assertion leaves the test early. Being declared after the threads, it
  // is destroyed before them, so they are resumed before their destructors join them.
  struct Resume {
    std::vector<uint32_t>& ids;
    ~Resume() {
      disarmCallstackRecording();
      for (uint32_t id : ids) platform::resumeThread(id);
    }
  } resume{ids};
  // The masked thread stops too: it blocks the capture's signal, not the one that suspends.
  ASSERT_EQ(stoppedCount, ids.size());

  static void* captured[kCallstackCapacity];
  for (size_t i = 0; i < threads.size(); ++i) {
    void* const* recorded = nullptr;
    // Points recorded at the stack to use, which is either the recording's own storage or the
    // frames buffer passed in.
    const int count = reportCallstack(ids[i], frames, static_cast<int>(ids[i]), &recorded);
    ASSERT_GT(count, 2) << i;
    ASSERT_NE(recorded, frames) << "taken as it stopped, not captured afterwards";
    // The capture resumes the thread, takes its stack in the SIGUSR2 handler and stops it again.
    const int expected = zeltoCrashreporterGetCallstack(ids[i], captured, static_cast<int>(ids[i]));
    ASSERT_EQ(count, expected) << i;
    // The resumed thread takes the capture's signal before it enters the interrupted read again
    // (at the call's instruction, as recorded), or inside it (just after that instruction).
    const auto first = reinterpret_cast<uintptr_t>(recorded[0]);
    const auto seen = reinterpret_cast<uintptr_t>(captured[0]);
    // The x86-64 syscall instruction is two bytes long, hence the 2.
    EXPECT_TRUE(seen == first || seen == first + 2) << i;
    // Starts at 1 because the first entry may differ by that instruction; the callers above it
    // must match exactly.
    for (int k = 1; k < count; ++k) ASSERT_EQ(recorded[k], captured[k]) << i << " entry " << k;
  }
  void* const* recorded = nullptr;
  EXPECT_EQ(reportCallstack(masked.id, frames, static_cast<int>(masked.id.load()), &recorded), 0)
      << "a thread that blocks SIGUSR2 gives what the capture would: nothing";
}
