// A process that keeps pushing and removing murls is killed at random moments. After every kill
// outbox.json must load and hold a state that some save wrote, and every attachment it names
// must be there in full.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "outbox_fixture.h"

namespace murlo {
namespace {

using testing::identifier_only_config;
using testing::ScratchFolder;
using testing::slurp;

// The queue the worker keeps: murls numbered n-K+1..n, every third a recording.
constexpr std::size_t kKeep = 5;

std::string recording_mime(std::uint64_t n) {
  return "audio/webm;n=" + std::to_string(n);
}

std::string recording_bytes(std::uint64_t n) {
  // Large enough that a write is often cut short by the kill, and different for every murl.
  std::string bytes(20'000 + (n % 7) * 9'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 31 + n) & 0xff);
  return bytes;
}

std::uint64_t murl_number(const Murl& murl) {
  const std::string_view source = murl.file ? std::string_view(*murl.mime).substr(13) : murl.text;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(source.data(), source.data() + source.size(), n);
  if (error != std::errc() || end != source.data() + source.size()) {
    throw std::runtime_error("unexpected murl " + murl.id);
  }
  return n;
}

// The worker: continues from what it finds on disk, forever. After each completed operation it
// writes one byte to `progress` ('p' after a push, 'r' after a removal) so the parent can choose
// when to strike and knows which pushes completed.
[[noreturn]] void run_worker(const std::filesystem::path& roaming, std::int64_t wall_ns,
                             int progress) {
  HeadlessShell shell;
  shell.set_roaming_data_folder(roaming);
  shell.set_wall_clock_ns(wall_ns);
  App app(shell, identifier_only_config());
  Outbox outbox = load_outbox(app);
  std::uint64_t next = outbox.items.empty() ? 1 : murl_number(outbox.items.back()) + 1;
  const char removed = 'r';
  const char pushed = 'p';
  for (;; ++next) {
    while (outbox.items.size() > kKeep) {
      (void)remove_murl_at(app, outbox, 0);
      if (::write(progress, &removed, 1) != 1) std::_Exit(4);
    }
    shell.advance(std::chrono::milliseconds(1));  // distinct attachment names
    if (next % 3 == 0) {
      const std::string bytes = recording_bytes(next);
      const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
      if (!push_murl_with_file(app, outbox, "voice", view, recording_mime(next))) std::_Exit(3);
    } else if (!push_murl(app, outbox, "text", std::to_string(next), std::nullopt, std::nullopt)) {
      std::_Exit(3);
    }
    if (::write(progress, &pushed, 1) != 1) std::_Exit(4);
  }
}

TEST(OutboxCrash, KilledAtRandomMomentsLeavesASavedState) {
  ScratchFolder roaming;
  const auto folder = roaming.path() / "app.murlo.test";
  std::mt19937 random(std::random_device{}());
  std::uint64_t newest_seen = 0;
  std::int64_t wall_ns = HeadlessShell::kStartWallNs;

  for (int round = 0; round < 30; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    wall_ns += 1'000'000'000;  // each run starts a second later, as a restart would
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      try {
        run_worker(roaming.path(), wall_ns, pipe_ends[1]);
      } catch (...) {
      }
      std::_Exit(2);
    }
    ::close(pipe_ends[1]);
    // Wait for a few completed operations, then strike during the next ones.
    const int wanted = std::uniform_int_distribution<int>(1, 3)(random);
    int seen = 0;
    std::uint64_t pushes = 0;
    char buffer = 0;
    while (seen < wanted) {
      const ssize_t got = ::read(pipe_ends[0], &buffer, 1);
      if (got == 1) ++seen;
      if (got == 1 && buffer == 'p') ++pushes;
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ASSERT_EQ(seen, wanted) << "the worker stopped on its own";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_ends[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "worker ended with status " << status;

    // The file is whole: it reads strictly, with no murl dropped.
    const std::string text = slurp(folder / "outbox.json");
    auto items = read_outbox_text(text);
    ASSERT_TRUE(items) << "round " << round << ": " << items.error().message << "\n" << text;
    ASSERT_FALSE(items->empty()) << "round " << round;
    ASSERT_LE(items->size(), kKeep + 1);

    // It is one of the states the worker saved: consecutive murls, never behind an earlier one.
    const std::uint64_t newest = murl_number(items->back());
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Murl& murl = (*items)[i];
      ASSERT_EQ(murl_number(murl), newest - (items->size() - 1 - i)) << text;
      if (murl.file) {
        ASSERT_EQ(slurp(folder / "outbox-files" / *murl.file), recording_bytes(murl_number(murl)))
            << "attachment of murl " << murl_number(murl) << " is not whole";
      }
    }
    // Every push the worker finished is in the file.
    ASSERT_GE(newest, newest_seen + pushes) << "a completed push was lost";
    newest_seen = newest;
  }
  EXPECT_GE(newest_seen, 30u);
}

}  // namespace
}  // namespace murlo
