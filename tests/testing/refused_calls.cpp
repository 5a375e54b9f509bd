#include "refused_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace murlo::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the refused calls know x86_64 and aarch64 only"
#endif

// One call the filter answers with `error`: always, or when its argument `arg` has a bit of
// `mask` (the flags of renameat2 and open).
struct Rule {
  long number;
  int arg = -1;
  std::uint32_t mask = 0;
  int error = 0;
};

std::vector<Rule> rules_for(RefusedCall call) {
  switch (call) {
    case RefusedCall::NoReplaceRename:
      return {{SYS_renameat2, 4, RENAME_NOREPLACE, EINVAL}};
    case RefusedCall::HardLink:
      return {
#ifdef SYS_link
          {SYS_link, -1, 0, EPERM},
#endif
          {SYS_linkat, -1, 0, EPERM}};
    case RefusedCall::NewFile:
      return {
#ifdef SYS_open
          {SYS_open, 1, O_CREAT, ENOSPC},
#endif
#ifdef SYS_creat
          {SYS_creat, -1, 0, ENOSPC},
#endif
          {SYS_openat, 2, O_CREAT, ENOSPC}};
  }
  return {};
}

constexpr std::uint32_t arg_low_word(int arg) {
  // The low half of the 64-bit argument; the flags all live there (little-endian machines).
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
}

std::vector<sock_filter> program_for(const std::vector<RefusedCall>& refused) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (RefusedCall call : refused) {
    for (const Rule& rule : rules_for(call)) {
      const auto refuse = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (rule.error & 0xffff));
      const auto number = static_cast<std::uint32_t>(rule.number);
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      if (rule.arg < 0) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
      } else {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 4));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low_word(rule.arg)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, rule.mask, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      }
    }
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

}  // namespace

std::string refuse_calls(const std::vector<RefusedCall>& refused) {
  std::vector<sock_filter> program = program_for(refused);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Both hold for this thread alone (no SECCOMP_FILTER_FLAG_TSYNC), and for what it starts.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    return std::string("the kernel took no seccomp filter: ") + std::strerror(errno);
  }
  return {};
}

std::string run_where_refused(std::initializer_list<RefusedCall> refused,
                              const std::function<void()>& body) {
  std::string failed;
  // The filter ends with the thread.
  std::thread refusing([&] {
    failed = refuse_calls(refused);
    if (failed.empty()) body();
  });
  refusing.join();
  return failed;
}

}  // namespace murlo::testing
