// A private X server (Xvfb) for one test: it picks a free display number itself (-displayfd),
// dies with the test process even when the test is killed, and is stopped by the destructor.
// No window manager runs on it unless asked for (openbox, as a desktop has one); tests focus
// windows with xdotool's windowfocus either way.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zcrtest {

class XServer {
 public:
  explicit XServer(const std::string& screen = "1280x1024x24", bool windowManager = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      startChild(parent);
      int fd = dup(fds[1]);  // without close-on-exec
      std::string fdText = std::to_string(fd);
      execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", screen.c_str(),
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t got = read(fds[0], &c, 1);
      if (got <= 0 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
    if (windowManager && !display_.empty() && !startWindowManager()) display_.clear();
  }
  ~XServer() {
    stop(managerPid_);
    stop(pid_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when the server (or the window manager asked for) did not come up.
  const std::string& display() const { return display_; }
  bool managed() const { return managerPid_ > 0; }

  // Asks a window to close as a window manager does (WM_DELETE_WINDOW).
  bool requestClose(unsigned long window) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
    XCloseDisplay(d);
    return sent != 0;
  }

 private:
  // Starts openbox on the server and waits until it manages the screen (it names itself on the
  // root window's _NET_SUPPORTING_WM_CHECK).
  bool startWindowManager() {
    const pid_t parent = getpid();
    managerPid_ = fork();
    if (managerPid_ == 0) {
      startChild(parent);
      setenv("DISPLAY", display_.c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (managerPid_ < 0) return false;
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!up && std::chrono::steady_clock::now() < deadline) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                             &count, &after, &data) == Success) {
        up = type == XA_WINDOW && count == 1;
        if (data != nullptr) XFree(data);
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
    return up;
  }

  // In a child just forked: it dies with the test, and reads and writes nothing of the test's.
  static void startChild(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
  pid_t managerPid_ = -1;
  std::string display_;
};

}  // namespace zcrtest
