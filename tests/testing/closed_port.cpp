/*
 * Finds a loopback TCP port that nothing listens on. A socket is bound to port 0 so the kernel
 * picks a free port, the number is read back, and the socket is closed before returning, so later
 * connections are refused.
 */
#include "closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace murlo::testing {

int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname runs only after bind succeeds, and fills `address` with the port the kernel chose.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // errno is saved before close, which may overwrite it, so the exception names the bind or
  // getsockname failure.
  const int error = errno;
  close(fd);
  if (!bound) throw std::system_error(error, std::generic_category(), "bind to 127.0.0.1:0");
  return ntohs(address.sin_port);
}

}  // namespace murlo::testing
