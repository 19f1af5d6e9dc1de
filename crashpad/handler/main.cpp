// Stands in for the Crashpad handler so that the hand-off finds an executable to name.
#include <cstdio>

int main() {
  std::puts("CrashHandler: the Crashpad handler");
  return 0;
}
