// Unix sockets named by paths of any length: a listener and a client meet at the one file the
// path names, whether the path fits a socket address or not.
#include "shell/common/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>

#include "scratch_folder.h"

namespace murlo {
namespace {

namespace fs = std::filesystem;

// A path under `base` of exactly `length` bytes ending in the file `name`: folders of up to 200
// bytes in between, as many as it takes.
fs::path path_of_length(const fs::path& base, std::size_t length, const std::string& name) {
  fs::path folder = base;
  for (;;) {
    const std::size_t rest = length - folder.string().size() - 1 - name.size();
    if (rest == 0) break;
    // A folder takes its name's bytes and a '/'; what it leaves must hold another or nothing.
    std::size_t take = std::min<std::size_t>(rest - 1, 200);
    if (rest - (take + 1) == 1) --take;
    folder /= std::string(take, 'f');
  }
  fs::create_directories(folder);
  fs::path path = folder / name;
  EXPECT_EQ(path.string().size(), length);
  return path;
}

class Descriptor {
 public:
  Descriptor() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class LocalSocketTest : public ::testing::Test {
 protected:
  testing::ScratchFolder scratch{"socket"};
};

TEST_F(LocalSocketTest, ListenerAndClientMeetAtTheFileThePathNamesWhateverItsLength) {
  // 107 bytes is the most an address holds; 108 and beyond go through the folder's descriptor.
  for (std::size_t length : {60, 107, 108, 150, 600}) {
    SCOPED_TRACE(length);
    const fs::path path = path_of_length(scratch.path() / std::to_string(length), length, "g.sock");
    EXPECT_TRUE(local_socket::reachable(path));
    Descriptor listener;
    ASSERT_TRUE(local_socket::bind_to(listener.get(), path));
    ASSERT_EQ(listen(listener.get(), 4), 0);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << "no socket file at the path itself";
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1)
        << "something else was made beside the socket";

    Descriptor client;
    auto connected = local_socket::connect_to(client.get(), path);
    ASSERT_TRUE(connected) << connected.error().message;
    Descriptor accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    // The peer's credentials, which the guard checks, are the client's.
    ucred peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, getuid());
    ASSERT_EQ(write(client.get(), "up", 2), 2);
    char got[2];
    ASSERT_EQ(read(accepted.get(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "up");

    // A name already taken is refused, as bind refuses it.
    Descriptor second;
    auto again = local_socket::bind_to(second.get(), path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, path.string() + ": Address already in use");
  }
}

TEST_F(LocalSocketTest, FailuresNameThePathAndTheReason) {
  const fs::path long_folder = path_of_length(scratch.path() / "long", 140, "f");
  fs::create_directory(long_folder);
  struct Case {
    const char* what;
    fs::path path;
    bool listening;
    std::string reason;
  };
  const fs::path gone = path_of_length(scratch.path() / "gone", 130, "x.sock");
  const fs::path idle = path_of_length(scratch.path() / "idle", 130, "x.sock");
  Descriptor bound;
  ASSERT_TRUE(local_socket::bind_to(bound.get(), idle));  // bound, never listening
  const Case cases[] = {
      {"no socket file", gone, true, gone.string() + ": No such file or directory"},
      {"nobody listens", idle, true, idle.string() + ": Connection refused"},
      {"a missing folder", long_folder / "missing" / "x.sock", false,
       (long_folder / "missing").string() + ": No such file or directory"},
      {"a file name beyond what a descriptor leaves", long_folder / std::string(83, 'n'), false,
       (long_folder / std::string(83, 'n')).string() +
           ": the file name is too long for a socket address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Descriptor fd;
    auto result = c.listening ? local_socket::connect_to(fd.get(), c.path)
                              : local_socket::bind_to(fd.get(), c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.reason);
  }
  // The longest name a long folder takes.
  EXPECT_TRUE(local_socket::reachable(long_folder / std::string(82, 'n')));
  EXPECT_FALSE(local_socket::reachable(long_folder / std::string(83, 'n')));
  Descriptor longest;
  EXPECT_TRUE(local_socket::bind_to(longest.get(), long_folder / std::string(82, 'n')));
}

}  // namespace
}  // namespace murlo
