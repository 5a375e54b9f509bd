#pragma once
// Unix stream sockets named by a path of any length. A socket address holds at most 107 bytes of
// path, and a folder's path (a user's cache folder) may be longer than that. Such a socket is
// reached through a descriptor of its folder, opened for the one call: /proc/self/fd/<n>/<name>
// leads the kernel into that very folder, so the socket file made or found is the one the long
// path names. Nothing else differs: the file keeps its place and mode, and the peer's
// credentials (SO_PEERCRED) are the same as through the path itself.
#include <cstddef>
#include <filesystem>

#include "support/result.h"

namespace murlo::local_socket {

// The longest file name a socket can have in a folder whose path is too long for an address:
// what "/proc/self/fd/<any descriptor number>/" leaves of the 107 bytes.
inline constexpr std::size_t kMaxNameInLongFolder = 82;

// Whether bind_to and connect_to can reach `path`: it fits a socket address as it is, or its
// file name fits beside a folder descriptor.
bool reachable(const std::filesystem::path& path);

// Binds the Unix socket `fd` to a new socket file at `path`. A failure names the path and the
// reason.
Status bind_to(int fd, const std::filesystem::path& path);
// Connects the Unix socket `fd` to the socket file at `path`. A failure names the path and the
// reason.
Status connect_to(int fd, const std::filesystem::path& path);

}  // namespace murlo::local_socket
