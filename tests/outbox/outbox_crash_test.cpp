// A process that keeps saving an outbox that grows to the limit and shrinks to nothing, half of
// its murls with recordings, is killed at random moments, hundreds of times. After every kill
// outbox.json must read strictly and hold exactly what the process had finished, give or take
// the one operation it was in: a finished push is there, a finished removal stays removed for
// good, and every attachment the file names is there in full.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outbox_fixture.h"

namespace murlo {
namespace {

using testing::identifier_only_config;
using testing::read_file_bytes;
using testing::ScratchFolder;

// Under AddressSanitizer every fork and kill of the worker costs about a second: the sanitizer
// build strikes fewer times, and the full count runs in the ordinary build.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 60;
#else
constexpr int kKills = 300;
#endif

// Every murl carries a token, unique over the whole test: its text, or for a recording its
// media type's parameter. Odd tokens are recordings.
constexpr std::string_view kMimeStart = "audio/webm;n=";

bool has_recording(std::uint64_t token) {
  return token % 2 == 1;
}

std::string recording_bytes(std::uint64_t token) {
  // Large enough that a kill often cuts a write short, and different for every murl.
  std::string bytes(20'000 + (token % 5) * 10'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 31 + token) & 0xff);
  return bytes;
}

std::uint64_t token_of(const Murl& murl) {
  std::string_view source = murl.text;
  if (murl.file) {
    if (!murl.mime || !murl.mime->starts_with(kMimeStart)) {
      throw std::runtime_error("unexpected murl " + murl.id);
    }
    source = std::string_view(*murl.mime).substr(kMimeStart.size());
  }
  std::uint64_t token = 0;
  const auto [end, error] = std::from_chars(source.data(), source.data() + source.size(), token);
  if (error != std::errc() || end != source.data() + source.size()) {
    throw std::runtime_error("unexpected murl " + murl.id);
  }
  return token;
}

// What the worker tells the parent, one record per write (atomic on a pipe): loaded, and the
// start and end of each push and removal with the token it concerns.
struct Note {
  char what = 0;  // 'L' loaded, 'P'/'p' push started/finished, 'R'/'r' removal started/finished
  std::uint64_t token = 0;
};

void tell(int pipe, char what, std::uint64_t token) {
  const Note note{what, token};
  if (::write(pipe, &note, sizeof note) != static_cast<ssize_t>(sizeof note)) std::_Exit(4);
}

// The worker: continues from what it finds on disk, forever. It pushes until the outbox is full,
// then removes murls at random places until it is empty, and so on.
[[noreturn]] void run_worker(const std::filesystem::path& roaming, std::int64_t wall_ns,
                             std::uint64_t next_token, bool growing, unsigned seed, int pipe) {
  HeadlessShell shell;
  shell.set_roaming_data_folder(roaming);
  shell.set_wall_clock_ns(wall_ns);
  App app(shell, identifier_only_config());
  Outbox outbox = load_outbox(app);
  std::mt19937 random(seed);
  tell(pipe, 'L', 0);
  for (;;) {
    if (outbox.items.size() >= OUTBOX_LIMIT) growing = false;
    if (outbox.items.empty()) growing = true;
    if (growing) {
      const std::uint64_t token = next_token++;
      tell(pipe, 'P', token);
      shell.advance(std::chrono::milliseconds(1));  // distinct attachment names
      bool pushed = false;
      if (has_recording(token)) {
        const std::string bytes = recording_bytes(token);
        const std::span view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        pushed = testing::is_queued(push_murl_with_file(
            app, outbox, "voice", view, std::string(kMimeStart) + std::to_string(token)));
      } else {
        pushed = testing::is_queued(
            push_murl(app, outbox, "text", std::to_string(token), std::nullopt, std::nullopt));
      }
      if (!pushed) std::_Exit(3);
      tell(pipe, 'p', token);
    } else {
      const std::size_t position = random() % outbox.items.size();
      const std::uint64_t token = token_of(outbox.items[position]);
      tell(pipe, 'R', token);
      (void)remove_murl_at(app, outbox, position);
      tell(pipe, 'r', token);
    }
  }
}

std::string tokens_text(const std::vector<std::uint64_t>& tokens) {
  std::string text;
  for (std::uint64_t token : tokens)
    text += std::to_string(token) + " ";
  return text;
}

TEST(OutboxCrash, KilledAtRandomMomentsKeepsEveryFinishedChangeAndWholeAttachments) {
  // A kill loses nothing that reached the kernel, so the file system's flushes only cost time
  // here: a memory-backed folder, where there is one, lets the test strike hundreds of times.
  std::error_code no_shm;
  ScratchFolder roaming("outbox", std::filesystem::is_directory("/dev/shm", no_shm)
                                      ? std::filesystem::path("/dev/shm")
                                      : std::filesystem::temp_directory_path());
  const auto folder = roaming.path() / "app.murlo.test";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::vector<std::uint64_t> saved;  // the tokens outbox.json holds, in order
  std::set<std::uint64_t> removed;   // removals that took effect: never to come back
  std::uint64_t next_token = 1;
  bool growing = true;
  std::size_t largest = 0;
  int cut_pushes = 0;
  int cut_removals = 0;
  std::chrono::nanoseconds operation_time = std::chrono::milliseconds(2);

  for (int kill = 0; kill < kKills; ++kill) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const std::int64_t wall_ns = HeadlessShell::kStartWallNs + kill * 1'000'000'000'000LL;
    const unsigned worker_seed = static_cast<unsigned>(random());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      try {
        run_worker(roaming.path(), wall_ns, next_token, growing, worker_seed, pipe_ends[1]);
      } catch (...) {
      }
      std::_Exit(2);
    }
    ::close(pipe_ends[1]);

    std::vector<Note> notes;
    const auto read_note = [&]() -> bool {
      Note note;
      ssize_t got = 0;
      do {
        got = ::read(pipe_ends[0], &note, sizeof note);
      } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(sizeof note)) return false;
      notes.push_back(note);
      return true;
    };
    // After loading, let 0 to 2 operations finish, then strike at a random moment of the time
    // one operation takes, so kills land in every step of a save.
    ASSERT_TRUE(read_note() && notes.back().what == 'L') << "the worker did not start";
    const int finished_wanted = std::uniform_int_distribution<int>(0, 2)(random);
    const auto started = std::chrono::steady_clock::now();
    for (int finished = 0; finished < finished_wanted;) {
      ASSERT_TRUE(read_note()) << "the worker stopped on its own";
      if (notes.back().what == 'p' || notes.back().what == 'r') ++finished;
    }
    if (finished_wanted > 0) {
      operation_time =
          (operation_time * 3 + (std::chrono::steady_clock::now() - started) / finished_wanted) / 4;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(
        std::uniform_int_distribution<std::int64_t>(0, operation_time.count())(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "worker ended with status " << status;
    while (read_note()) {
    }
    ::close(pipe_ends[0]);

    // What the worker finished, and the one operation it was in when killed.
    std::optional<Note> cut;
    for (const Note& note : notes) {
      if (note.what == 'P' || note.what == 'R') {
        cut = note;
        growing = note.what == 'P';
      }
      if (note.what == 'p') {
        saved.push_back(note.token);
        largest = std::max(largest, saved.size());
        next_token = note.token + 1;
        cut.reset();
      }
      if (note.what == 'r') {
        std::erase(saved, note.token);
        removed.insert(note.token);
        cut.reset();
      }
    }

    // The file reads strictly, and holds what was finished, with or without the cut operation.
    const std::string label = "kill " + std::to_string(kill);
    std::vector<std::uint64_t> found;
    if (std::filesystem::exists(folder / "outbox.json")) {
      const std::string text = read_file_bytes(folder / "outbox.json");
      auto items = read_outbox_text(text);
      ASSERT_TRUE(items) << label << ": " << items.error().message << "\n" << text;
      for (const Murl& murl : *items) {
        const std::uint64_t token = token_of(murl);
        found.push_back(token);
        ASSERT_EQ(murl.file.has_value(), has_recording(token)) << label;
        if (murl.file) {
          ASSERT_EQ(read_file_bytes(folder / "outbox-files" / *murl.file), recording_bytes(token))
              << label << ": the attachment of murl " << token << " is not whole";
        }
      }
    }
    std::vector<std::uint64_t> allowed_other = saved;
    if (cut && cut->what == 'P') {
      allowed_other.push_back(cut->token);
      ++cut_pushes;
    }
    if (cut && cut->what == 'R') {
      std::erase(allowed_other, cut->token);
      ++cut_removals;
    }
    ASSERT_TRUE(found == saved || found == allowed_other)
        << label << "\nfound:    " << tokens_text(found) << "\nfinished: " << tokens_text(saved)
        << "\ncut:      " << (cut ? std::string(1, cut->what) + std::to_string(cut->token) : "-");
    for (std::uint64_t token : found)
      ASSERT_FALSE(removed.contains(token)) << label << ": removed murl " << token << " is back";

    // The next worker goes on from the file; a cut operation that took effect counts as done.
    if (cut && cut->what == 'P') next_token = cut->token + 1;
    if (cut && cut->what == 'R' && found != saved) removed.insert(cut->token);
    saved = found;
    if (saved.size() >= OUTBOX_LIMIT) growing = false;
    if (saved.empty()) growing = true;
  }
  if (kKills >= 300) {
    EXPECT_EQ(largest, OUTBOX_LIMIT) << "the outbox never grew to the limit";
  }
  EXPECT_GT(cut_pushes, 0) << "no kill landed inside a push";
  EXPECT_GT(cut_removals, 0) << "no kill landed inside a removal";
  std::printf("%d kills, %d inside a push, %d inside a removal; %llu murls pushed, at most %zu\n",
              kKills, cut_pushes, cut_removals, static_cast<unsigned long long>(next_token - 1),
              largest);
}

}  // namespace
}  // namespace murlo
