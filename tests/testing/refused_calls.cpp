#include "refused_calls.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murlo::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the refused calls know x86_64 and aarch64 only"
#endif

// One call the filter answers with `action`: always, or when its argument `arg` has a bit of
// `mask` (the flags of renameat2, open and newfstatat).
struct Rule {
  long number;
  int arg = -1;
  std::uint32_t mask = 0;
  std::uint32_t action = SECCOMP_RET_ALLOW;
};

constexpr std::uint32_t refuse(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

std::vector<Rule> links_refused_with(int error) {
  return {
#ifdef SYS_link
      {SYS_link, -1, 0, refuse(error)},
#endif
      {SYS_linkat, -1, 0, refuse(error)}};
}

std::vector<Rule> rules_for(RefusedCall call) {
  switch (call) {
    case RefusedCall::NoReplaceRename:
      return {{SYS_renameat2, 4, RENAME_NOREPLACE, refuse(EINVAL)}};
    case RefusedCall::HardLink:
      return links_refused_with(EPERM);
    case RefusedCall::HardLinkByRule:
      return links_refused_with(EACCES);
    case RefusedCall::NewFile:
      return {
#ifdef SYS_open
          {SYS_open, 1, O_CREAT, refuse(ENOSPC)},
#endif
#ifdef SYS_creat
          {SYS_creat, -1, 0, refuse(ENOSPC)},
#endif
          {SYS_openat, 2, O_CREAT, refuse(ENOSPC)}};
    case RefusedCall::NameLookup:
      return {
#ifdef SYS_lstat
          {SYS_lstat, -1, 0, refuse(EIO)},
#endif
          {SYS_newfstatat, 3, AT_SYMLINK_NOFOLLOW, refuse(EIO)}};
  }
  return {};
}

// Removals go to the listener of the filter, which answers them.
std::vector<Rule> removals_notified() {
  return {
#ifdef SYS_unlink
      {SYS_unlink, -1, 0, SECCOMP_RET_USER_NOTIF},
#endif
      {SYS_unlinkat, -1, 0, SECCOMP_RET_USER_NOTIF}};
}

constexpr std::uint32_t arg_low_word(int arg) {
  // The low half of the 64-bit argument; the flags all live there (little-endian machines).
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
}

std::vector<sock_filter> program_for(const std::vector<Rule>& rules) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Rule& rule : rules) {
    const auto number = static_cast<std::uint32_t>(rule.number);
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (rule.arg < 0) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
    } else {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 4));
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low_word(rule.arg)));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, rule.mask, 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Takes the filter on the calling thread. With `listener`, removals are notified to the
// descriptor it is given. Answers "", or why the kernel took no filter.
std::string take_filter(const std::vector<RefusedCall>& refused, int* listener) {
  std::vector<Rule> rules;
  for (RefusedCall call : refused) {
    std::ranges::copy(rules_for(call), std::back_inserter(rules));
  }
  if (listener != nullptr) std::ranges::copy(removals_notified(), std::back_inserter(rules));
  std::vector<sock_filter> program = program_for(rules);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Both hold for this thread alone (no SECCOMP_FILTER_FLAG_TSYNC), and for what it starts.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("the kernel took no seccomp filter: ") + std::strerror(errno);
  }
  const long taken = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                             listener != nullptr ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &filter);
  if (taken < 0) return std::string("the kernel took no seccomp filter: ") + std::strerror(errno);
  if (listener != nullptr) *listener = static_cast<int>(taken);
  return {};
}

// Answers each removal notified on `listener` as `removals` chooses, doing it here where it is to
// be done (a thread of the same process: the same memory, descriptors and working folder), until
// `stop` can be read.
void answer_removals(int listener, int stop, const RemovalAnswer& removals) {
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  // The kernel's records may be longer than this header's.
  std::vector<std::byte> asked(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<std::byte> answer(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  for (;;) {
    pollfd waiting[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Nothing more comes once the filtered thread has ended (the listener hangs up).
    if (waiting[1].revents != 0 || (waiting[0].revents & POLLIN) == 0) return;
    std::fill(asked.begin(), asked.end(), std::byte{0});
    auto* request = reinterpret_cast<seccomp_notif*>(asked.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;
    const seccomp_data& call = request->data;
    const bool at = static_cast<long>(call.nr) == SYS_unlinkat;
    const int folder = at ? static_cast<int>(call.args[0]) : AT_FDCWD;
    const char* name = reinterpret_cast<const char*>(call.args[at ? 1 : 0]);
    const int flags = at ? static_cast<int>(call.args[2]) : 0;
    const Removal chosen = removals(name);
    int error = EIO;
    if (chosen != Removal::Failed) {
      error = ::unlinkat(folder, name, flags) == 0 ? 0 : errno;
      if (error == 0 && chosen == Removal::DoneThenFailed) error = EIO;
    }
    std::fill(answer.begin(), answer.end(), std::byte{0});
    auto* response = reinterpret_cast<seccomp_notif_resp*>(answer.data());
    response->id = request->id;
    response->error = -error;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

}  // namespace

std::string refuse_calls(const std::vector<RefusedCall>& refused) {
  return take_filter(refused, nullptr);
}

std::string run_where_refused(std::initializer_list<RefusedCall> refused,
                              const std::function<void()>& body, const RemovalAnswer& removals) {
  std::string failed;
  int listener = -1;
  int stop[2] = {-1, -1};
  if (removals && ::pipe2(stop, O_CLOEXEC) != 0) {
    return std::string("no pipe for the removals' answers: ") + std::strerror(errno);
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool filtered = false;
  // The filter ends with the thread.
  std::thread refusing([&] {
    std::string why = take_filter(refused, removals ? &listener : nullptr);
    {
      std::lock_guard hold(mutex);
      failed = std::move(why);
      filtered = true;
    }
    changed.notify_all();
    if (failed.empty()) body();
  });
  // The thread that answers removals is started here, so the filter does not hold for it.
  std::thread answering;
  {
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return filtered; });
    if (failed.empty() && listener >= 0) {
      answering = std::thread([&, listener] { answer_removals(listener, stop[0], removals); });
    }
  }
  refusing.join();
  if (answering.joinable()) {
    (void)::write(stop[1], "", 1);
    answering.join();
  }
  for (int fd : {listener, stop[0], stop[1]}) {
    if (fd >= 0) ::close(fd);
  }
  return failed;
}

}  // namespace murlo::testing
