// Runs a program where ptrace is refused, as a sandbox's seccomp rule refuses it (every ptrace
// call fails with EPERM):
//   no_ptrace <program> [<argument>...]          installs the rule itself, then runs it
//   no_ptrace --bwrap <bwrap argument>...        runs bubblewrap with the rule as its --seccomp
//                                                program, as a sandbox builder hands it over
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const sock_filter kRule[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_ptrace <program> [<argument>...] | --bwrap <argument>...\n");
    return 64;
  }
  if (std::strcmp(argv[1], "--bwrap") == 0) {
    const int fd = memfd_create("no-ptrace", 0);
    if (fd < 0 || write(fd, kRule, sizeof kRule) != static_cast<ssize_t>(sizeof kRule) ||
        lseek(fd, 0, SEEK_SET) != 0) {
      std::perror("no_ptrace: the rule");
      return 71;
    }
    std::string number = std::to_string(fd);
    std::vector<char*> args{const_cast<char*>("bwrap"), const_cast<char*>("--seccomp"),
                            number.data()};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("bwrap", args.data());
    std::perror("no_ptrace: bwrap");
    return 71;
  }
  const sock_fprog program{static_cast<unsigned short>(sizeof kRule / sizeof kRule[0]),
                           const_cast<sock_filter*>(kRule)};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("no_ptrace: seccomp");
    return 71;
  }
  execv(argv[1], argv + 1);
  std::perror("no_ptrace: exec");
  return 71;
}
