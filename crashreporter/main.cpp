// Stands in for the application so that host discovery finds it in the framework bundle.
#include <cstdio>

int main() {
  std::puts("Zelto Crash Reporter: the crash reporter application");
  return 0;
}
