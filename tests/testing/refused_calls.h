#pragma once
// File systems that refuse calls a local one takes (NFS, CIFS, eCryptfs, many FUSE mounts), made
// here by the kernel itself: a seccomp filter on one thread answers the chosen calls with the
// error such a file system gives, while the rest of the test process goes on as before.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace murlo::testing {

enum class RefusedCall {
  NoReplaceRename,  // renameat2 with RENAME_NOREPLACE: EINVAL, as NFS and CIFS answer
  HardLink,         // link and linkat: EPERM, as a file system without hard links answers
  HardLinkByRule,   // link and linkat: EACCES, as a server that forbids hard links answers
  NewFile,          // open, openat and creat with O_CREAT: ENOSPC, as a full disk answers
  NameLookup,       // lstat (a look at a name that follows no link): EIO, as a lost server answers
};

// What becomes of a removal (unlink, unlinkat): it is done as asked, or it fails with EIO after
// it was done (a soft NFS mount or CIFS whose reply came too late), or fails with EIO undone.
enum class Removal { Done, DoneThenFailed, Failed };
// Chooses for each removal, by the name it is asked for (as the call gives it). It runs on a
// thread of its own while the removing thread waits, and may change files itself.
using RemovalAnswer = std::function<Removal(const std::filesystem::path& name)>;

// From now on the kernel refuses `refused` on the calling thread and in what it starts (a
// program it execs included). Answers "", or why the kernel took no filter.
[[nodiscard]] std::string refuse_calls(const std::vector<RefusedCall>& refused);

// Runs `body` on a new thread on which the kernel refuses `refused`, and waits for it to end.
// With `removals`, every removal on that thread is handed to it (the kernel's user notification)
// and done, or not, as it answers. Answers "" once it ran, or, running nothing, why the kernel
// took no filter.
[[nodiscard]] std::string run_where_refused(std::initializer_list<RefusedCall> refused,
                                            const std::function<void()>& body,
                                            const RemovalAnswer& removals = {});

}  // namespace murlo::testing
