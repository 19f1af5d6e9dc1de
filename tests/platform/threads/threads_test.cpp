#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"
#include "platform/threads/Threads.h"
#include "tests/support/BusyThread.h"

using namespace std::chrono_literals;
using zcrtest::BusyThread;

namespace {

template <typename Condition>
bool eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (condition()) return true;
  }
  return false;
}

// A busy thread that blocks `signal` from its start.
struct BlockingThread {
  explicit BlockingThread(int signal) {
    thread = std::thread([this, signal] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, signal);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      id = platform::currentThreadId();
      while (!stop) progress.fetch_add(1);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the late signal must not park it
    });
    while (id == 0) std::this_thread::yield();
  }
  ~BlockingThread() {
    stop = true;
    thread.join();
  }
  std::atomic<platform::ThreadId> id{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> progress{0};
  std::thread thread;
};

}  // namespace

TEST(Threads, ListsEveryThreadInAscendingOrder) {
  BusyThread a, b, c;
  platform::ThreadId all[256];
  size_t total = platform::listThreads(all, 256);
  ASSERT_GE(total, 4u);
  ASSERT_LE(total, 256u);
  EXPECT_TRUE(std::is_sorted(all, all + total));
  EXPECT_TRUE(std::adjacent_find(all, all + total) == all + total);
  for (platform::ThreadId id :
       {platform::currentThreadId(), a.id.load(), b.id.load(), c.id.load()}) {
    EXPECT_NE(std::find(all, all + total, id), all + total) << id;
  }
  // A short buffer still learns the full count and holds the smallest ids.
  platform::ThreadId two[2];
  EXPECT_EQ(platform::listThreads(two, 2), total);
  EXPECT_EQ(two[0], all[0]);
  EXPECT_EQ(two[1], all[1]);
}

TEST(Threads, CountedSuspensionStopsAndResumesABusyThread) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  BusyThread busy;
  ASSERT_TRUE(platform::suspendThread(busy.id));
  ASSERT_TRUE(platform::suspendThread(busy.id));
  EXPECT_TRUE(busy.stalls());
  ASSERT_TRUE(platform::resumeThread(busy.id));
  EXPECT_TRUE(busy.stalls()) << "one resume of two suspensions must leave it stopped";
  ASSERT_TRUE(platform::resumeThread(busy.id));
  EXPECT_TRUE(busy.runsAgain());
  EXPECT_FALSE(platform::resumeThread(busy.id)) << "not suspended any more";
  // Again, to see that the slot is reusable.
  ASSERT_TRUE(platform::suspendThread(busy.id));
  EXPECT_TRUE(busy.stalls());
  ASSERT_TRUE(platform::resumeThread(busy.id));
  EXPECT_TRUE(busy.runsAgain());
}

TEST(Threads, SuspendingAgainRightAfterAResumeHoldsTheThread) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  BusyThread busy;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(platform::suspendThread(busy.id)) << i;
    ASSERT_TRUE(platform::resumeThread(busy.id)) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(platform::suspendThread(busy.id));
  EXPECT_TRUE(busy.stalls());
  ASSERT_TRUE(platform::resumeThread(busy.id));
  EXPECT_TRUE(busy.runsAgain());
}

TEST(Threads, SuspendsManyParkedThreads) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  std::vector<std::unique_ptr<BusyThread>> threads;
  for (int i = 0; i < 8; ++i) threads.push_back(std::make_unique<BusyThread>());
  for (auto& t : threads) ASSERT_TRUE(platform::suspendThread(t->id));
  for (auto& t : threads) EXPECT_TRUE(t->stalls());
  for (auto& t : threads) ASSERT_TRUE(platform::resumeThread(t->id));
  for (auto& t : threads) EXPECT_TRUE(t->runsAgain());
}

TEST(Threads, SelfSuspensionLastsUntilAnotherThreadResumes) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  std::atomic<platform::ThreadId> id{0};
  std::atomic<bool> resumed{false};
  std::atomic<bool> result{false};
  std::thread self([&] {
    id = platform::currentThreadId();
    result = platform::suspendThread(id);
    resumed = true;
  });
  ASSERT_TRUE(eventually([&] { return id != 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(resumed);
  ASSERT_TRUE(eventually([&] { return platform::resumeThread(id); }));
  self.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(resumed);
}

TEST(Threads, FailuresForEndedBlockingAndUnsuspendedThreads) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  EXPECT_FALSE(platform::suspendThread(0));
  EXPECT_FALSE(platform::resumeThread(0));

  platform::ThreadId ended = 0;
  std::thread([&] { ended = platform::currentThreadId(); }).join();
  // The id may be taken by a new thread only after the kernel reaps it; give it a moment.
  ASSERT_TRUE(eventually([&] { return !platform::suspendThread(ended); }));
  EXPECT_FALSE(platform::resumeThread(ended));

  BusyThread running;
  EXPECT_FALSE(platform::resumeThread(running.id));

  // A thread that blocks the signal cannot be stopped; it keeps running afterwards.
  BlockingThread blocking(ZCR_THREAD_SUSPEND_SIGNAL);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::suspendThread(blocking.id));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(platform::resumeThread(blocking.id));
  uint64_t before = blocking.progress;
  ASSERT_TRUE(eventually([&] { return blocking.progress > before; }));
}

TEST(Threads, GroupStopCountsEachThreadOnceAndSharesOneBound) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  std::vector<std::unique_ptr<BusyThread>> busy;
  for (int i = 0; i < 8; ++i) busy.push_back(std::make_unique<BusyThread>());
  std::vector<std::unique_ptr<BlockingThread>> blocking;
  for (int i = 0; i < 4; ++i)
    blocking.push_back(std::make_unique<BlockingThread>(ZCR_THREAD_SUSPEND_SIGNAL));
  platform::ThreadId ended = 0;
  std::thread([&] { ended = platform::currentThreadId(); }).join();
  ASSERT_TRUE(eventually(
      [&] { return !platform::resumeThread(ended) && !platform::suspendThread(ended); }));
  ASSERT_TRUE(platform::suspendThread(busy[0]->id));  // already stopped: counted a second time

  std::vector<platform::ThreadId> list{platform::currentThreadId(), ended};
  for (auto& t : busy) list.push_back(t->id);
  for (auto& t : blocking) list.push_back(t->id);
  bool stopped[16] = {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::suspendThreads(list.data(), list.size(), stopped), busy.size());
  // One at a time, the four blocking threads alone would cost four bounds of 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(stopped[0]) << "the caller";
  EXPECT_FALSE(stopped[1]) << "an ended thread";
  for (size_t i = 0; i < busy.size(); ++i) EXPECT_TRUE(stopped[2 + i]);
  for (size_t i = 0; i < blocking.size(); ++i) EXPECT_FALSE(stopped[2 + busy.size() + i]);
  for (auto& t : busy) EXPECT_TRUE(t->stalls());
  for (auto& t : blocking) {
    const uint64_t before = t->progress;
    EXPECT_TRUE(eventually([&] { return t->progress > before; }));
    EXPECT_FALSE(platform::resumeThread(t->id));
  }

  for (auto& t : busy) ASSERT_TRUE(platform::resumeThread(t->id));
  EXPECT_TRUE(busy[0]->stalls()) << "suspended twice, resumed once";
  for (size_t i = 1; i < busy.size(); ++i) EXPECT_TRUE(busy[i]->runsAgain());
  ASSERT_TRUE(platform::resumeThread(busy[0]->id));
  EXPECT_TRUE(busy[0]->runsAgain());
}

TEST(Threads, ReadsWhetherAThreadBlocksASignal) {
  BlockingThread usr2(SIGUSR2);
  EXPECT_TRUE(platform::threadBlocksSignal(usr2.id, SIGUSR2));
  EXPECT_FALSE(platform::threadBlocksSignal(usr2.id, SIGUSR1));
  EXPECT_FALSE(platform::threadBlocksSignal(0, SIGUSR2));
}

// The stop that lists as it goes: more threads than one read of the folder holds, half of them
// announced, every one but the caller stopped once (an announced thread is not counted again
// when the folder lists it) and handed to the listing callback once before its signal, the
// result in ascending order; an announced thread that has ended is left out, one that blocks
// the signal is given up, and every thread runs again after one resume.
TEST(Threads, ListingStopTakesEveryThreadAcrossManyReadsOfTheFolder) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::vector<std::thread> parked;
  for (int i = 0; i < 700; ++i) {
    parked.emplace_back([&, i] {
      if (i % 2 == 0) platform::announceThread(platform::currentThreadId());
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  BusyThread busy;
  BlockingThread blocking(ZCR_THREAD_SUSPEND_SIGNAL);
  platform::announceThread(busy.id);
  platform::ThreadId ended = 0;
  std::thread([&] {
    ended = platform::currentThreadId();
    platform::announceThread(ended);  // and never withdrawn
  }).join();
  ASSERT_TRUE(eventually([&] { return started == 700; }));

  static platform::ThreadId threads[platform::kMaxThreads];
  static bool stopped[platform::kMaxThreads];
  struct Seen {
    std::vector<platform::ThreadId> ids;  // filled by the callback: it may allocate in a test
  } seen;
  seen.ids.reserve(1024);
  size_t total = 0;
  const size_t count = platform::listAndSuspendThreads(
      threads, stopped, platform::kMaxThreads,
      [](const platform::ThreadId* batch, size_t n, void* context) {
        auto& ids = static_cast<Seen*>(context)->ids;
        ids.insert(ids.end(), batch, batch + n);
      },
      &seen, &total);
  const platform::ThreadId self = platform::currentThreadId();
  std::vector<platform::ThreadId> notStopped;
  for (size_t i = 0; i < count; ++i) {
    if (!stopped[i]) notStopped.push_back(threads[i]);
  }
  EXPECT_TRUE(busy.stalls());
  for (size_t i = 0; i < count; ++i) {
    if (stopped[i]) {
      EXPECT_TRUE(platform::resumeThread(threads[i]));
      EXPECT_FALSE(platform::resumeThread(threads[i])) << "counted twice";
    }
  }
  EXPECT_TRUE(busy.runsAgain());
  EXPECT_EQ(std::count(threads, threads + count, ended), 0);

  EXPECT_EQ(count, total);
  EXPECT_GE(count, 703u);  // the parked ones, the busy, the blocking one and this thread
  EXPECT_TRUE(std::is_sorted(threads, threads + count));
  std::vector<platform::ThreadId> listed(threads, threads + count);
  listed.push_back(ended);  // announced, so handed to the callback before the folder was read
  std::sort(listed.begin(), listed.end());
  std::sort(seen.ids.begin(), seen.ids.end());
  EXPECT_EQ(seen.ids, listed);
  std::sort(notStopped.begin(), notStopped.end());
  std::vector<platform::ThreadId> expected{self, blocking.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(notStopped, expected);
  release = true;
  for (auto& t : parked) t.join();
}

// The thread that goes on to write is listed but neither signalled nor stopped.
TEST(Threads, ListingStopSparesTheThreadItIsToldTo) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  BusyThread spared, other;
  platform::announceThread(spared.id);  // an announced thread is spared as well as a listed one
  static platform::ThreadId threads[platform::kMaxThreads];
  static bool stopped[platform::kMaxThreads];
  size_t total = 0;
  const size_t count = platform::listAndSuspendThreads(threads, stopped, platform::kMaxThreads,
                                                       nullptr, nullptr, &total, spared.id);
  EXPECT_TRUE(other.stalls());
  EXPECT_TRUE(spared.runsAgain());
  bool listed = false;
  for (size_t i = 0; i < count; ++i) {
    if (threads[i] == spared.id) {
      listed = true;
      EXPECT_FALSE(stopped[i]);
    }
    if (stopped[i]) {
      EXPECT_TRUE(platform::resumeThread(threads[i]));
    }
  }
  EXPECT_TRUE(listed);
  EXPECT_FALSE(platform::resumeThread(spared.id));
  EXPECT_TRUE(other.runsAgain());
  platform::withdrawThread(spared.id);
}

// --- The pool of alternate signal stacks ----------------------------------------------------

namespace {

void* currentAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return nullptr;
  return current.ss_sp;
}

std::atomic<void*> gHandlerStack{nullptr};

// A thread of the test starts without an alternate stack, as the library's threads do (the
// sanitizers' runtime gives each thread one of its own).
void* installOnBareThread() {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  return platform::installPooledAlternateStack();
}

// The permissions ("rw-p", "---p") of the mapping that holds `address`, from /proc/self/maps.
std::string permissionsAt(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    const uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    if (at >= start && at < end) return line.substr(space + 1, 4);
  }
  return "unmapped";
}

// Gives the stack it runs on back, as a handler that ends its thread would.
void releaseFromHandler(int) {
  void* stack = currentAlternateStack();
  platform::releasePooledAlternateStack(stack);
  gHandlerStack = stack;
}

}  // namespace

// Threads alive at once (more than one block's worth) hold stacks of their own, whole and with
// an inaccessible page below; an ended thread's stack is taken again, and a stack still in use at
// its release, or one the thread brought along, never goes to another thread.
TEST(AlternateStackPool, LiveThreadsNeverShareAStackAndEndedThreadsStacksComeBack) {
  constexpr int kThreads = 40;
  std::vector<void*> stacks(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      void* stack = installOnBareThread();
      stacks[i] = stack;
      if (stack != nullptr && currentAlternateStack() == stack) {
        stack_t current{};
        sigaltstack(nullptr, &current);
        std::fill_n(static_cast<char*>(stack), current.ss_size, static_cast<char>(i));
      }
      ++holding;
      while (!release) std::this_thread::sleep_for(1ms);
      platform::releasePooledAlternateStack(stack);
      if (currentAlternateStack() != nullptr) stacks[i] = nullptr;  // still installed: a fault
    });
  }
  ASSERT_TRUE(eventually([&] { return holding == kThreads; }));
  release = true;
  for (auto& thread : threads) thread.join();
  for (void* stack : stacks) {
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(std::count(stacks.begin(), stacks.end(), stack), 1);
    EXPECT_EQ(permissionsAt(static_cast<char*>(stack) - 1), "---p");
    EXPECT_EQ(permissionsAt(stack), "rw-p");
  }
  std::sort(stacks.begin(), stacks.end());
  const auto taken = [&](void* stack) {
    return std::binary_search(stacks.begin(), stacks.end(), stack);
  };

  void* again = nullptr;
  std::thread([&] {
    again = installOnBareThread();
    platform::releasePooledAlternateStack(again);
  }).join();
  EXPECT_TRUE(taken(again));

  // Its own stack stays; the pool's is not installed over it.
  std::thread([&] {
    std::vector<char> own(64 * 1024);
    stack_t stack{};
    stack.ss_sp = own.data();
    stack.ss_size = own.size();
    ASSERT_EQ(sigaltstack(&stack, nullptr), 0);
    EXPECT_EQ(platform::installPooledAlternateStack(), nullptr);
    EXPECT_EQ(currentAlternateStack(), own.data());
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
  }).join();

  // Released while a handler runs on it: it stays with that thread, out of the pool.
  struct sigaction action {};
  action.sa_handler = releaseFromHandler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction earlier {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &earlier), 0);
  void* inUse = nullptr;
  std::thread([&] {
    inUse = installOnBareThread();
    raise(SIGUSR1);
  }).join();
  sigaction(SIGUSR1, &earlier, nullptr);
  ASSERT_NE(inUse, nullptr);
  EXPECT_EQ(gHandlerStack.load(), inUse);
  for (int i = 0; i < kThreads + 2; ++i) {
    void* next = nullptr;
    std::thread([&] {
      next = installOnBareThread();
      platform::releasePooledAlternateStack(next);
    }).join();
    EXPECT_NE(next, inUse);
  }
}
