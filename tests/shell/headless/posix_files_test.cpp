// The real file operations, and the headless shell's failure injection in front of them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/common/posix_files.h"
#include "shell/headless/headless_shell.h"

#include "refused_calls.h"
#include "scratch_folder.h"

namespace murlo {
namespace {

namespace fs = std::filesystem;

class PosixFilesTest : public ::testing::Test {
 protected:
  testing::ScratchFolder scratch{"files"};
  const fs::path dir = scratch.path();
};

TEST_F(PosixFilesTest, StoreAndReadRoundTripAndTruncate) {
  const fs::path file = dir / "ui.json";
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(posix_files::store_file(file, std::string(100'000, 'x')));
  ASSERT_TRUE(posix_files::store_file(file, binary));
  EXPECT_EQ(posix_files::read_file(file), binary) << "shorter content truncates the file";
  ASSERT_TRUE(posix_files::store_file(file, ""));
  EXPECT_EQ(posix_files::read_file(file), "");
  EXPECT_FALSE(fs::exists(dir / "ui.json.tmp"));

  const fs::path fresh = dir / "1-1.bin";
  ASSERT_TRUE(posix_files::store_file_durably(fresh, binary));
  EXPECT_EQ(posix_files::read_file(fresh), binary);
  auto again = posix_files::store_file_durably(fresh, "other");
  ASSERT_FALSE(again) << "a new file never replaces one that is there";
  EXPECT_NE(again.error().message.find("File exists"), std::string::npos);
  EXPECT_EQ(posix_files::read_file(fresh), binary);
}

// Under the usual umask 022 every file and folder made here is still the user's alone.
TEST_F(PosixFilesTest, FilesAndFoldersAreMadePrivateWhateverTheUmask) {
  const mode_t old_mask = ::umask(022);
  const fs::path data = dir / "share" / "app.murlo.desktop";
  ASSERT_TRUE(posix_files::create_folders(data / "outbox-files"));
  ASSERT_TRUE(posix_files::store_file(data / "ui.json", "{}"));
  ASSERT_TRUE(posix_files::store_file_durably(data / "outbox-files" / "1-1.bin", "x"));
  ::umask(old_mask);
  auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir / "share"), 0700u);
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "outbox-files"), 0700u);
  EXPECT_EQ(mode(data / "ui.json"), 0600u);
  EXPECT_EQ(mode(data / "outbox-files" / "1-1.bin"), 0600u);
}

// What an earlier version left open to others is closed; nothing is widened, no link followed.
TEST_F(PosixFilesTest, NarrowingClosesEarlierWiderEntriesWithoutFollowingLinks) {
  const fs::path data = dir / "app.murlo.desktop";
  fs::create_directories(data / "outbox-files");
  fs::create_directories(data / "webview" / "localstorage");
  std::ofstream(data / "outbox.json") << "[]";
  std::ofstream(data / "outbox-files" / "1-1.bin") << "x";
  std::ofstream(data / "webview" / "localstorage" / "store") << "x";
  std::ofstream(dir / "elsewhere") << "x";
  fs::create_symlink(dir / "elsewhere", data / "link");
  std::ofstream(data / "owner-read-only") << "x";
  auto set = [](const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); };
  auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  for (const fs::path& folder :
       {data, data / "outbox-files", data / "webview", data / "webview" / "localstorage"}) {
    set(folder, 0755);
  }
  for (const fs::path& file : {data / "outbox.json", data / "outbox-files" / "1-1.bin",
                               data / "webview" / "localstorage" / "store", dir / "elsewhere"}) {
    set(file, 0644);
  }
  set(data / "owner-read-only", 0444);

  ASSERT_TRUE(posix_files::narrow_to_owner(data, "webview"));
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "outbox-files"), 0700u);
  EXPECT_EQ(mode(data / "outbox.json"), 0600u);
  EXPECT_EQ(mode(data / "outbox-files" / "1-1.bin"), 0600u);
  EXPECT_EQ(mode(data / "owner-read-only"), 0400u) << "never widened";
  EXPECT_EQ(mode(data / "webview"), 0700u);
  EXPECT_EQ(mode(data / "webview" / "localstorage"), 0755u) << "WebKit's own, not entered";
  EXPECT_EQ(mode(dir / "elsewhere"), 0644u) << "a link is not followed";
  EXPECT_TRUE(posix_files::narrow_to_owner(dir / "missing"));
}

// The temporary name is fixed and guessable: whatever sits there is never written through.
TEST_F(PosixFilesTest, WhatSitsAtTheTemporaryNameIsNeverFollowedOrWrittenInto) {
  const fs::path target = dir / "shortcuts.json";
  const fs::path temporary = dir / "shortcuts.json.tmp";
  const fs::path victim = dir / "victim";
  ASSERT_TRUE(posix_files::store_file(victim, "keep"));
  ASSERT_TRUE(posix_files::store_file(target, "old"));

  // A symbolic link: the link goes, the file it names is untouched.
  fs::create_symlink(victim, temporary);
  ASSERT_TRUE(posix_files::store_file(target, "new"));
  EXPECT_EQ(posix_files::read_file(victim), "keep");
  EXPECT_EQ(posix_files::read_file(target), "new");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

  // A dangling link to a place to be created: nothing is created there.
  fs::create_symlink(dir / "planted", temporary);
  ASSERT_TRUE(posix_files::store_file(target, "newer"));
  EXPECT_FALSE(fs::exists(dir / "planted"));

  // A half-written file that a crash left: replaced.
  std::ofstream(temporary) << "half";
  ASSERT_TRUE(posix_files::store_file(target, "newest"));
  EXPECT_EQ(posix_files::read_file(target), "newest");

  // A folder: the write fails, the file keeps its content.
  fs::create_directory(temporary);
  auto refused = posix_files::store_file(target, "lost?");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cannot create " + temporary.string() + ": File exists (os error 17)");
  EXPECT_EQ(posix_files::read_file(target), "newest");

  // A new file is not made through a link either.
  fs::create_symlink(victim, dir / "2-2.bin");
  EXPECT_FALSE(posix_files::store_file_durably(dir / "2-2.bin", "sound"));
  EXPECT_EQ(posix_files::read_file(victim), "keep");
}

TEST_F(PosixFilesTest, ErrorsNameTheOperationThePathAndTheSystemsReason) {
  auto missing = posix_files::read_file(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot open " + (dir / "nope.json").string() +
                                         ": No such file or directory (os error 2)");
  auto no_folder = posix_files::store_file(dir / "absent" / "x", "1");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().message.find("(os error 2)"), std::string::npos);
  EXPECT_FALSE(posix_files::read_file(dir)) << "a folder is no file";
  EXPECT_FALSE(posix_files::remove_file(dir / "nope.json"));
  EXPECT_FALSE(posix_files::remove_file(dir)) << "remove_file never removes a folder";
  EXPECT_TRUE(fs::exists(dir));
}

TEST_F(PosixFilesTest, CreateFoldersMakesParentsAndAcceptsExistingFolders) {
  const fs::path nested = dir / "app.murlo.desktop" / "outbox-files";
  ASSERT_TRUE(posix_files::create_folders(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(posix_files::create_folders(nested));
  ASSERT_TRUE(posix_files::store_file(dir / "plain", "x"));
  EXPECT_FALSE(posix_files::create_folders(dir / "plain")) << "a file is in the way";
  EXPECT_FALSE(posix_files::create_folders(dir / "plain" / "below"));
}

TEST_F(PosixFilesTest, ReplaceSwapsInTheNewFileAndAFailureKeepsTheOld) {
  const fs::path target = dir / "outbox.json";
  const fs::path temporary = dir / "outbox.json.tmp";
  ASSERT_TRUE(posix_files::store_file(target, "old"));
  ASSERT_TRUE(posix_files::store_file_durably(temporary, "new"));
  ASSERT_TRUE(posix_files::replace_file(temporary, target));

  EXPECT_EQ(posix_files::read_file(target), "new");
  EXPECT_FALSE(fs::exists(temporary));

  auto failed = posix_files::replace_file(temporary, target);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(posix_files::read_file(target), "new") << "the target is untouched";
  ASSERT_TRUE(posix_files::remove_file(target));
  EXPECT_FALSE(fs::exists(target));
}

// Moving aside never replaces an entry: a taken name is passed over for the next number.
TEST_F(PosixFilesTest, MoveAsideTakesTheFirstFreeNameAndAnswersNoneForNothing) {
  const fs::path file = dir / "outbox.json";
  EXPECT_EQ(posix_files::move_aside(file, ".unreadable-7").value(), std::nullopt);

  ASSERT_TRUE(posix_files::store_file(file, "one"));
  auto first = posix_files::move_aside(file, ".unreadable-7");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kept, dir / "outbox.json.unreadable-7");
  EXPECT_FALSE((*first)->folder_not_flushed);

  fs::create_directory(dir / "outbox.json.unreadable-7-2");
  ASSERT_TRUE(posix_files::store_file(file, "two"));
  std::vector<fs::path> flushed;
  const posix_files::FolderFlush refused = [&](const fs::path& folder) -> Status {
    flushed.push_back(folder);
    return fail("Input/output error (os error 5)");
  };
  auto second = posix_files::move_aside(file, ".unreadable-7", refused);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kept, dir / "outbox.json.unreadable-7-3");
  ASSERT_TRUE((*second)->folder_not_flushed);
  EXPECT_EQ(flushed, std::vector<fs::path>{dir});

  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(posix_files::read_file(dir / "outbox.json.unreadable-7"), "one");
  EXPECT_TRUE(fs::is_empty(dir / "outbox.json.unreadable-7-2"));
  EXPECT_EQ(posix_files::read_file(dir / "outbox.json.unreadable-7-3"), "two");

  // A name the system refuses by every way is a failure that names the last.
  ASSERT_TRUE(posix_files::store_file(file, "three"));
  auto too_long = posix_files::move_aside(file, "." + std::string(300, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message.starts_with("cannot create " + file.string() + ".xxx"))
      << too_long.error().message;
  EXPECT_TRUE(too_long.error().message.ends_with(": File name too long (os error 36)"))
      << too_long.error().message;
  EXPECT_EQ(posix_files::read_file(file), "three");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 4);
}

// Where renameat2 cannot refuse to replace (NFS, CIFS, eCryptfs, many FUSE mounts answer EINVAL;
// here the kernel does), the file is kept by a way that still never replaces an entry: a second
// name, or, where hard links are refused, a copy made new, whose name reaches stable storage
// before the first name goes. A removal that a soft NFS mount or CIFS answers with EIO after it
// was done keeps the file all the same. Where no way works, the file stays where it was and
// nothing is left beside it.
TEST_F(PosixFilesTest, MoveAsideNeverReplacesWhereTheFileSystemRefusesItsRename) {
  using testing::RefusedCall;
  using testing::Removal;
  struct Case {
    const char* what;
    std::initializer_list<RefusedCall> refused;
    bool same_file;  // the kept name is the file itself, not a copy of it
    Removal first_removal = Removal::Done;
  };
  const std::string damaged("damaged\0\xff bytes", 15);
  int number = 0;
  for (const Case& c : {
           Case{"a second name", {RefusedCall::NoReplaceRename}, true},
           Case{"a second name, the first removed and answered with EIO",
                {RefusedCall::NoReplaceRename},
                true,
                Removal::DoneThenFailed},
           Case{"a copy", {RefusedCall::NoReplaceRename, RefusedCall::HardLink}, false},
           Case{"a copy where a server's rule forbids links (EACCES)",
                {RefusedCall::NoReplaceRename, RefusedCall::HardLinkByRule},
                false},
           Case{"a copy, the first removed and answered with EIO",
                {RefusedCall::NoReplaceRename, RefusedCall::HardLink},
                false,
                Removal::DoneThenFailed},
       }) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / std::to_string(++number);
    fs::create_directory(folder);
    const fs::path file = folder / "outbox.json";
    ASSERT_TRUE(posix_files::store_file(file, damaged));
    // The first name is an earlier kept file's, the second a folder's.
    ASSERT_TRUE(posix_files::store_file(folder / "outbox.json.unreadable-7", "earlier"));
    fs::create_directory(folder / "outbox.json.unreadable-7-2");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Flushes and removals, in the order they come.
    std::vector<std::string> seen;
    const posix_files::FolderFlush record = [&](const fs::path& flushed_folder) -> Status {
      seen.push_back("flush " + flushed_folder.string());
      return {};
    };
    const testing::RemovalAnswer removals = [&](const fs::path& name) {
      seen.push_back("remove " + name.string());
      return name == file ? c.first_removal : Removal::Done;
    };

    Result<std::optional<posix_files::MovedAside>> moved = fail("not run");
    ASSERT_EQ(
        testing::run_where_refused(
            c.refused, [&] { moved = posix_files::move_aside(file, ".unreadable-7", record); },
            removals),
        "");
    ASSERT_TRUE(moved) << moved.error().message;
    ASSERT_TRUE(*moved);
    const fs::path kept = folder / "outbox.json.unreadable-7-3";
    EXPECT_EQ((*moved)->kept, kept);
    EXPECT_FALSE((*moved)->folder_not_flushed);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(posix_files::read_file(kept), damaged);
    EXPECT_EQ(posix_files::read_file(folder / "outbox.json.unreadable-7"), "earlier");
    EXPECT_TRUE(fs::is_empty(folder / "outbox.json.unreadable-7-2"));
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.same_file);
    EXPECT_EQ(after.st_nlink, 1u) << "the first name is gone";
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    std::vector<std::string> expected;
    if (!c.same_file) expected.push_back("flush " + folder.string());  // the copy's name first
    expected.push_back("remove " + file.string());
    expected.push_back("flush " + folder.string());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 3);
  }

  // Nothing there: none, by every way.
  EXPECT_EQ(testing::run_where_refused({RefusedCall::NoReplaceRename, RefusedCall::HardLink},
                                       [&] {
                                         auto nothing = posix_files::move_aside(
                                             dir / "missing.json", ".unreadable-7");
                                         ASSERT_TRUE(nothing) << nothing.error().message;
                                         EXPECT_EQ(*nothing, std::nullopt);
                                       }),
            "");

  // No way works (a full disk): the file stays, with nothing new beside it.
  const fs::path file = dir / "outbox.json";
  ASSERT_TRUE(posix_files::store_file(file, damaged));
  Result<std::optional<posix_files::MovedAside>> moved = fail("not run");
  ASSERT_EQ(testing::run_where_refused(
                {RefusedCall::NoReplaceRename, RefusedCall::HardLink, RefusedCall::NewFile},
                [&] { moved = posix_files::move_aside(file, ".unreadable-7"); }),
            "");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "cannot create " + (dir / "outbox.json.unreadable-7").string() +
                                       ": No space left on device (os error 28)");
  EXPECT_EQ(posix_files::read_file(file), damaged);
  EXPECT_FALSE(fs::exists(dir / "outbox.json.unreadable-7"));
}

// A removal of the first name that fails is looked at again before anything is undone: a kept
// name goes again only while the first name still holds the file, and where that cannot be told
// both names stay. Whatever happens, the damaged bytes are under some name.
TEST_F(PosixFilesTest, MoveAsideLooksAgainWhenTheFirstNameCannotBeRemoved) {
  using testing::RefusedCall;
  using testing::Removal;
  const std::string damaged("damaged\0\xff bytes", 15);
  struct Case {
    const char* what;
    std::initializer_list<RefusedCall> refused;
    // Answers the first name's removals; `file` is the first name.
    std::function<Removal(const fs::path& file)> first_removal;
    std::optional<std::string> kept;          // the name answered; none: a failure
    std::map<std::string, std::string> left;  // every entry afterwards, and what it holds
  };
  const std::string io_error = ": Input/output error (os error 5)";
  bool swapped = false;
  for (const Case& c : {
           Case{"still there: each new name goes again",
                {RefusedCall::NoReplaceRename},
                [](const fs::path&) { return Removal::Failed; },
                std::nullopt,
                {{"outbox.json", damaged}}},
           Case{"another file took its name: the second name holds the file and stays",
                {RefusedCall::NoReplaceRename},
                [&](const fs::path& file) {
                  if (!swapped) {
                    swapped = true;
                    EXPECT_TRUE(posix_files::store_file(file, "another"));
                  }
                  return Removal::Failed;
                },
                std::nullopt,
                {{"outbox.json", "another"}, {"outbox.json.unreadable-7", damaged}}},
           Case{"cannot be looked at: both names stay, by each way",
                {RefusedCall::NoReplaceRename, RefusedCall::NameLookup},
                [](const fs::path&) { return Removal::Failed; },
                std::nullopt,
                {{"outbox.json", damaged},
                 {"outbox.json.unreadable-7", damaged},
                 {"outbox.json.unreadable-7-2", damaged}}},
           Case{"cannot be looked at, and found gone by the next way: kept",
                {RefusedCall::NoReplaceRename, RefusedCall::NameLookup},
                [](const fs::path&) { return Removal::DoneThenFailed; },
                "outbox.json.unreadable-7",
                {{"outbox.json.unreadable-7", damaged}}},
       }) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / c.what;
    fs::create_directory(folder);
    const fs::path file = folder / "outbox.json";
    ASSERT_TRUE(posix_files::store_file(file, damaged));

    Result<std::optional<posix_files::MovedAside>> moved = fail("not run");
    ASSERT_EQ(testing::run_where_refused(
                  c.refused, [&] { moved = posix_files::move_aside(file, ".unreadable-7"); },
                  [&](const fs::path& name) {
                    return name == file ? c.first_removal(file) : Removal::Done;
                  }),
              "");
    if (c.kept) {
      ASSERT_TRUE(moved) << moved.error().message;
      ASSERT_TRUE(*moved);
      EXPECT_EQ((*moved)->kept, folder / *c.kept);
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().message, "cannot remove " + file.string() + io_error);
    }
    std::map<std::string, std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      left[entry.path().filename()] = posix_files::read_file(entry.path()).value_or("(unread)");
    }
    EXPECT_EQ(left, c.left);
  }
}

// Once the rename is done, every reader and the next start find the new file: a folder flush
// that fails after it (some file systems refuse one) leaves the file stored, and comes back as
// the reason for the shell's line. A failed rename is still a failure, and flushes nothing.
TEST_F(PosixFilesTest, AFolderFlushRefusedAfterTheRenameLeavesTheFileStored) {
  const fs::path target = dir / "outbox.json";
  std::vector<fs::path> flushed;
  const posix_files::FolderFlush refused = [&](const fs::path& folder) -> Status {
    flushed.push_back(folder);
    return fail("cannot flush folder " + folder.string() + ": Input/output error (os error 5)");
  };
  ASSERT_TRUE(posix_files::store_file(target, "old"));

  auto stored = posix_files::store_file(target, "new", refused);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_TRUE(stored->folder_not_flushed);
  EXPECT_EQ(stored->folder_not_flushed->message,
            "cannot flush folder " + dir.string() + ": Input/output error (os error 5)");
  EXPECT_EQ(posix_files::read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "outbox.json.tmp"));

  ASSERT_TRUE(posix_files::store_file_durably(dir / "outbox.json.tmp", "newer"));
  auto replaced = posix_files::replace_file(dir / "outbox.json.tmp", target, refused);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_TRUE(replaced->folder_not_flushed);
  EXPECT_EQ(posix_files::read_file(target), "newer");
  EXPECT_EQ(flushed, (std::vector<fs::path>{dir, dir}));

  // A folder where the file goes: the rename fails, the temporary file goes, no flush is tried.
  fs::create_directories(dir / "occupied" / "inside");
  auto not_renamed = posix_files::store_file(dir / "occupied", "lost", refused);
  ASSERT_FALSE(not_renamed);
  EXPECT_TRUE(not_renamed.error().message.starts_with("cannot rename"))
      << not_renamed.error().message;
  EXPECT_FALSE(fs::exists(dir / "occupied.tmp"));
  EXPECT_EQ(flushed.size(), 2u);

  // What a shell answers for each: success and one line, or the failure and no line.
  std::vector<std::string> lines;
  const auto tell = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_TRUE(posix_files::counted_as_stored(target, stored, tell));
  EXPECT_FALSE(posix_files::counted_as_stored(dir / "occupied", not_renamed, tell));
  EXPECT_TRUE(posix_files::counted_as_stored(target, posix_files::Replaced{}, tell));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[murlo] saved " + target.string() +
                                      ", but a power loss may still undo it: cannot flush folder " +
                                      dir.string() + ": Input/output error (os error 5)"}));
}

// A reader racing a writer that replaces the file over and over sees only whole versions.
TEST_F(PosixFilesTest, DurableReplaceShowsOldOrNewContentNeverAMix) {
  const fs::path target = dir / "state.json";
  auto version = [](int i) {
    return std::to_string(i) + ":" +
           std::string(static_cast<std::size_t>(20'000 + i * 37), 'a' + i % 26);
  };
  ASSERT_TRUE(posix_files::store_file(target, version(0)));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 1; i <= 150; ++i) {
      EXPECT_TRUE(posix_files::store_file(target, version(i)));
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    auto seen = posix_files::read_file(target);
    ASSERT_TRUE(seen) << seen.error().message;
    int i = std::stoi(seen->substr(0, seen->find(':')));
    ASSERT_EQ(*seen, version(i)) << "a torn read at version " << i;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(posix_files::read_file(target), version(150));
}

TEST_F(PosixFilesTest, HeadlessShellFileFailuresHitOnlyTheirPathAndTouchNothing) {
  HeadlessShell shell;
  const fs::path ui = dir / "ui.json";
  const fs::path outbox = dir / "outbox.json";
  ASSERT_TRUE(shell.store_file(ui, "before"));
  shell.inject_failure(HeadlessOp::StoreFile, "No space left on device (os error 28)", ui.string());
  auto refused = shell.store_file(ui, "after");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(shell.read_file(ui), "before");
  EXPECT_TRUE(shell.store_file(outbox, "[]")) << "another path is not affected";

  shell.inject_failure(HeadlessOp::ReplaceFile, "Access is denied. (os error 5)", outbox.string());
  ASSERT_TRUE(shell.store_file_durably(dir / "tmp", "[1]"));
  EXPECT_FALSE(shell.replace_file(dir / "tmp", outbox));
  EXPECT_EQ(shell.read_file(outbox), "[]");
  EXPECT_TRUE(fs::exists(dir / "tmp"));

  auto writes = shell.records_of("store_file");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].target, ui.string());
  EXPECT_EQ(writes[1].error, "No space left on device (os error 28)");
  // Real errors come through as the system gives them.
  EXPECT_FALSE(shell.read_file(dir / "missing"));
  EXPECT_TRUE(shell.records_of("read_file").back().error.has_value());
}

// A folder that cannot be flushed fails flush_folder, and the flush after a store's or a
// replacement's rename, which then count as done and say so in one line each.
TEST_F(PosixFilesTest, HeadlessShellFolderFlushFailuresReachTheFlushAfterARename) {
  HeadlessShell shell;
  const fs::path ui = dir / "ui.json";
  const fs::path other = dir / "other";
  fs::create_directory(other);
  shell.inject_failure(HeadlessOp::FlushFolder, "Input/output error (os error 5)", dir.string());
  EXPECT_FALSE(shell.flush_folder(dir));
  ASSERT_TRUE(shell.store_file(ui, "stored"));
  EXPECT_EQ(shell.read_file(ui), "stored");
  ASSERT_TRUE(shell.store_file_durably(dir / "ui.json.new", "replaced"));
  ASSERT_TRUE(shell.replace_file(dir / "ui.json.new", ui));
  EXPECT_EQ(shell.read_file(ui), "replaced");
  ASSERT_TRUE(shell.store_file(other / "ui.json", "x")) << "another folder is flushed";

  const std::string line = "[murlo] saved " + ui.string() +
                           ", but a power loss may still undo it: Input/output error (os error 5)";
  EXPECT_EQ(shell.stderr_lines(), (std::vector<std::string>{line, line}));
  EXPECT_FALSE(shell.records_of("store_file")[0].error);
  EXPECT_FALSE(shell.records_of("replace_file")[0].error);
}

}  // namespace
}  // namespace murlo
