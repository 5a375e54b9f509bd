#pragma once
// File systems that refuse calls a local one takes (NFS, CIFS, eCryptfs, many FUSE mounts), made
// here by the kernel itself: a seccomp filter on one thread answers the chosen calls with the
// error such a file system gives, while the rest of the test process goes on as before.
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace murlo::testing {

enum class RefusedCall {
  NoReplaceRename,  // renameat2 with RENAME_NOREPLACE: EINVAL, as NFS and CIFS answer
  HardLink,         // link and linkat: EPERM, as a file system without hard links answers
  NewFile,          // open, openat and creat with O_CREAT: ENOSPC, as a full disk answers
};

// From now on the kernel refuses `refused` on the calling thread and in what it starts (a
// program it execs included). Answers "", or why the kernel took no filter.
[[nodiscard]] std::string refuse_calls(const std::vector<RefusedCall>& refused);

// Runs `body` on a new thread on which the kernel refuses `refused`, and waits for it to end.
// Answers "" once it ran, or, running nothing, why the kernel took no filter.
[[nodiscard]] std::string run_where_refused(std::initializer_list<RefusedCall> refused,
                                            const std::function<void()>& body);

}  // namespace murlo::testing
