// A GLib application for scenarios that signal it from outside while its main loop runs. It runs
// its arguments as commands, in order, printing one line per command on standard output:
//   early | late   two threads started now: one runs a main loop of its own context and waits
//                  in poll, one (a GThread) waits on a condition. The early ones start before
//                  initialisation, so they have no alternate signal stack, and the early loop
//                  starts through the C library's own pthread_create, as a thread started
//                  before the library's thread start was in place would
//   init           ZeltoCrashReporterInitialize(0, NULL, 1, 1): the capture framework on
//   enable         enables signal handling (SIGTERM watched), prints "enable:<0|1>"
//   run            runs the main loop; once it runs, makes the file "ready" in the working folder
//                  with the id of each thread that runs a loop, one a line (the main thread
//                  first), and prints "ready"; a signal from outside is to end it (after 60 s it
//                  exits with 3)
// Built without sanitizer instrumentation, so a fault signal meets the library's handler alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZeltoCrashReporter.h"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::vector<pid_t> gLoopThreads;
GMutex gLock;
GCond gChanged;
int gStarted = 0;

gboolean tick(gpointer) { return G_SOURCE_CONTINUE; }

// A thread that waits in its own context's loop, as GLib's and GIO's workers do.
gpointer loopWorker(gpointer) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSource* timer = g_timeout_source_new_seconds(3600);
  g_source_set_callback(timer, tick, nullptr, nullptr);
  g_source_attach(timer, context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_mutex_lock(&gLock);
  gLoopThreads.push_back(currentTid());
  ++gStarted;
  g_cond_broadcast(&gChanged);
  g_mutex_unlock(&gLock);
  g_main_loop_run(loop);
  return nullptr;
}

// A thread that waits on a condition that never comes.
gpointer conditionWorker(gpointer) {
  g_mutex_lock(&gLock);
  ++gStarted;
  g_cond_broadcast(&gChanged);
  for (;;) g_cond_wait(&gChanged, &gLock);
  return nullptr;
}

// The C library's pthread_create, not the one the library puts before it.
using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
ThreadCreate libcThreadCreate() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return libc != nullptr ? reinterpret_cast<ThreadCreate>(dlsym(libc, "pthread_create")) : nullptr;
}

void startWorkers(const std::string& name) {
  g_mutex_lock(&gLock);
  const int wanted = gStarted + 2;
  g_mutex_unlock(&gLock);
  if (name == "early") {
    const ThreadCreate create = libcThreadCreate();
    pthread_t thread;
    if (create == nullptr || create(&thread, nullptr, loopWorker, nullptr) != 0) _exit(70);
    pthread_detach(thread);
  } else {
    g_thread_unref(g_thread_new((name + "-loop").c_str(), loopWorker, nullptr));
  }
  g_thread_unref(g_thread_new((name + "-wait").c_str(), conditionWorker, nullptr));
  g_mutex_lock(&gLock);
  while (gStarted < wanted) g_cond_wait(&gChanged, &gLock);
  g_mutex_unlock(&gLock);
}

gboolean announce(gpointer) {
  std::string threads = std::to_string(currentTid()) + "\n";
  g_mutex_lock(&gLock);
  for (const pid_t tid : gLoopThreads) threads += std::to_string(tid) + "\n";
  g_mutex_unlock(&gLock);
  const int fd = open("ready.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, threads.data(), threads.size()) != static_cast<ssize_t>(threads.size()))
    _exit(71);
  close(fd);
  if (rename("ready.tmp", "ready") != 0) _exit(71);
  say("ready");
  return G_SOURCE_REMOVE;
}

gboolean giveUp(gpointer) {
  say("not ended");
  _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "early" || command == "late") {
      startWorkers(argv[i]);
      say(command);
    } else if (command == "init") {
      ZeltoCrashReporterInitialize(0, nullptr, 1, 1);
      say("init");
    } else if (command == "enable") {
      say(std::string("enable:") +
          (ZeltoCrashReporterEnableSignalHandling(nullptr, 1, 2) ? "1" : "0"));
    } else if (command == "run") {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_idle_add(announce, nullptr);
      g_timeout_add_seconds(60, giveUp, nullptr);
      g_main_loop_run(loop);
    } else {
      say("unknown:" + command);
      return 64;
    }
  }
  return 0;
}
