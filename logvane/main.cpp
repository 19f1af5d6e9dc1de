// Stands in for the application so that host discovery finds it in the framework bundle.
#include <cstdio>

int main() {
  std::puts("Logvane: the log upload application");
  return 0;
}
