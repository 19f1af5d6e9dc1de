/* The floor of the resident-memory benchmark: a C program without the library that writes the
   file "ready" in its working folder and waits for signals. */
#include <fcntl.h>
#include <unistd.h>

int main(void) {
  close(open("ready", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  for (;;) pause();
}
