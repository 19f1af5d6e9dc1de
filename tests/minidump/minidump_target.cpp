// The process the minidump tests dump: `minidump_target <threads> [<deep KiB> [<depth>]]` starts
// <threads> threads parked <depth> frames deep (5 unless told) in a read that never returns, and
// with <deep KiB> one more that parks after using that much stack; it prints "ready" once every
// thread is parked, and on the byte 'c' from its standard input one more thread faults, writing to
// address 0x10 in faultingFunction.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int gNever[2];  // a pipe nothing is written to
std::atomic<int> gParked{0};

__attribute__((noinline)) void parkHere() {
  gParked.fetch_add(1);
  char byte;
  while (read(gNever[0], &byte, 1) != 0) {
  }
}

__attribute__((noinline)) void parkDeeper(int depth) {
  if (depth == 0) {
    parkHere();
  } else {
    parkDeeper(depth - 1);
  }
  asm volatile("" ::: "memory");  // no tail call: every level keeps its frame
}

int gDepth = 5;

void* parkedThread(void*) {
  parkDeeper(gDepth - 1);
  return nullptr;
}

// Uses about `kib` KiB of stack before it parks.
__attribute__((noinline)) void useStack(size_t kib) {
  volatile char page[1024];
  page[0] = static_cast<char>(kib);
  if (kib > 1) {
    useStack(kib - 1);
  } else {
    parkHere();
  }
  asm volatile("" : : "r"(page) : "memory");
}

void* deepThread(void* kib) {
  useStack(reinterpret_cast<size_t>(kib));
  return nullptr;
}

volatile uintptr_t gFaultAddress = 0x10;

__attribute__((noinline)) void faultingFunction() {
  *reinterpret_cast<volatile int*>(gFaultAddress) = 1;
}

void* faultingThread(void*) {
  char command = 0;
  while (read(STDIN_FILENO, &command, 1) == 1) {
    if (command == 'c') faultingFunction();
  }
  return nullptr;
}

void start(void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 4 * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, body, argument) != 0) std::abort();
  pthread_attr_destroy(&attributes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || pipe(gNever) != 0) return 64;
  const int threads = std::atoi(argv[1]);
  const size_t deepKib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  if (argc > 3) gDepth = std::max(1, std::atoi(argv[3]));
  for (int i = 0; i < threads; ++i) start(parkedThread, nullptr);
  if (deepKib > 0) start(deepThread, reinterpret_cast<void*>(deepKib));
  start(faultingThread, nullptr);
  const int expected = threads + (deepKib > 0 ? 1 : 0);
  while (gParked.load() < expected) usleep(1000);
  usleep(20 * 1000);  // each has entered its read
  std::printf("ready\n");
  std::fflush(stdout);
  parkHere();
  return 0;
}
