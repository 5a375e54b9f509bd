// What reaches stable storage, and in which order, when murls are saved on a fresh profile:
// every name that a saved outbox.json depends on (the data folder, outbox-files, an attachment
// in it) is flushed before the outbox that names it. A kill cannot show this (the kernel keeps
// what a killed process wrote); only the order of fsync calls can, so this test binary puts its
// own fsync in front of the system's and notes the path of every descriptor it flushes.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "outbox_fixture.h"

namespace {

std::mutex flushed_mutex;
bool noting = false;
std::vector<std::string> flushed;

}  // namespace

extern "C" int fsync(int fd) {
  {
    std::lock_guard hold(flushed_mutex);
    if (noting) {
      std::error_code error;
      auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
      flushed.push_back(error ? "?" : target.string());
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace murlo {
namespace {

using testing::OutboxTest;

class OutboxDurabilityTest : public OutboxTest {
 protected:
  OutboxDurabilityTest() {
    std::lock_guard hold(flushed_mutex);
    flushed.clear();
    noting = true;
  }
  ~OutboxDurabilityTest() override {
    std::lock_guard hold(flushed_mutex);
    noting = false;
  }

  static std::vector<std::string> take_flushed() {
    std::lock_guard hold(flushed_mutex);
    return std::exchange(flushed, {});
  }
};

// Position of `path` in `order`, or order.size() when it was never flushed.
std::size_t position(const std::vector<std::string>& order, const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), path.string()) -
                                  order.begin());
}

TEST_F(OutboxDurabilityTest, EveryNameASavedOutboxNeedsIsFlushedBeforeIt) {
  const auto roaming_folder = std::filesystem::canonical(roaming.path());
  const auto data = roaming_folder / "app.murlo.test";
  const auto files = data / "outbox-files";
  const auto temporary = data / "outbox.json.tmp";
  Outbox outbox = load_outbox(app);

  // The first save creates the data folder: its entry in the roaming folder comes first.
  ASSERT_TRUE(
      testing::is_queued(push_murl(app, outbox, "text", "first", std::nullopt, std::nullopt)));
  std::vector<std::string> order = take_flushed();
  ASSERT_LT(position(order, temporary), order.size()) << "outbox.json was not stored durably";
  EXPECT_LT(position(order, roaming_folder), position(order, temporary))
      << "the new data folder was not flushed into its parent before the outbox";

  // The first recording creates outbox-files and a file in it: both names come first.
  const std::vector<std::uint8_t> bytes(4096, 7);
  ASSERT_TRUE(testing::is_queued(push_murl_with_file(app, outbox, "voice", bytes, "audio/webm")));
  const auto attachment = files / *outbox.items.back().file;
  order = take_flushed();
  const std::size_t saved = position(order, temporary);
  ASSERT_LT(saved, order.size()) << "outbox.json was not stored durably";
  EXPECT_LT(position(order, attachment), saved) << "the attachment's bytes";
  EXPECT_LT(position(order, data), saved) << "the new outbox-files folder in the data folder";
  EXPECT_LT(position(order, files), saved) << "the attachment's name in outbox-files";

  // A second recording: outbox-files exists, its new entry is still flushed first.
  ASSERT_TRUE(testing::is_queued(push_murl_with_file(app, outbox, "voice", bytes, "audio/webm")));
  order = take_flushed();
  EXPECT_LT(position(order, files), position(order, temporary));
  EXPECT_LT(position(order, temporary), order.size());
}

}  // namespace
}  // namespace murlo
