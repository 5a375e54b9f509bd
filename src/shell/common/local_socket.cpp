/*
 * Binds or connects a Unix socket to a path whose text may not fit a sockaddr_un. at_address tries
 * the path as it is. When the path is too long, it opens the folder with O_PATH, reaches the
 * socket as /proc/self/fd/<n>/<name> for the one call, then closes the descriptor. reachable
 * applies the same two length checks ahead of time, and bind_to and connect_to differ only in the
 * system call they pass.
 */
#include "shell/common/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace murlo::local_socket {
namespace {

// The path bytes an address holds, leaving room for the terminating NUL.
constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path) - 1;
// With a 108-byte sun_path, kRoom is 107. Taking away 14 bytes for this prefix, 10 digits for the
// widest int and 1 for the slash leaves 82.
constexpr std::string_view kFolderDescriptors = "/proc/self/fd/";
// The widest descriptor number has digits10 + 1 digits; a '/' follows it.
static_assert(kMaxNameInLongFolder ==
              kRoom - kFolderDescriptors.size() - (std::numeric_limits<int>::digits10 + 1) - 1);

// Callers keep text within kRoom bytes, so the text and its NUL fit sun_path.
sockaddr_un address_of(const std::string& text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Status failure(const std::filesystem::path& path, int code) {
  return fail(path.string() + ": " + std::system_category().message(code));
}

// Makes the call with the address that reaches `path`.
template <typename Call>
Status at_address(const std::filesystem::path& path, Call call) {
  const std::string text = path.string();
  if (text.size() <= kRoom) {
    const sockaddr_un address = address_of(text);
    if (call(address) == 0) return {};
    return failure(path, errno);
  }
  const std::string name = path.filename().string();
  if (name.size() > kMaxNameInLongFolder) {
    return fail(path.string() + ": the file name is too long for a socket address");
  }
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  const int folder = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return failure(parent, errno);
  const sockaddr_un address =
      address_of(std::string(kFolderDescriptors) + std::to_string(folder) + "/" + name);
  const int result = call(address);
  // errno is saved before close(), which may overwrite it.
  const int error = errno;
  close(folder);
  if (result == 0) return {};
  struct stat descriptors {};
  // ENOENT here can mean that /proc itself is absent, so that case gets its own message.
  if (error == ENOENT && stat(std::string(kFolderDescriptors).c_str(), &descriptors) != 0) {
    return fail(path.string() +
                ": the path is too long for a socket address, and /proc, through which a "
                "shorter name reaches it, is not mounted");
  }
  return failure(path, error);
}

}  // namespace

// Mirrors at_address's checks: a 200-byte path ending in a 20-byte name is reachable, while one
// ending in a 90-byte name is not.
bool reachable(const std::filesystem::path& path) {
  return path.string().size() <= kRoom || path.filename().string().size() <= kMaxNameInLongFolder;
}

Status bind_to(int fd, const std::filesystem::path& path) {
  return at_address(path, [fd](const sockaddr_un& address) {
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
}

Status connect_to(int fd, const std::filesystem::path& path) {
  return at_address(path, [fd](const sockaddr_un& address) {
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
}

}  // namespace murlo::local_socket
