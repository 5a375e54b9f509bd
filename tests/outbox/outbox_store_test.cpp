// The outbox store on the headless shell: loading, pushing, removing and saving outbox.json and
// the attachments in outbox-files.
#include <string>
#include <vector>

#include "outbox_fixture.h"
#include "refused_calls.h"

namespace murlo {
namespace {

using testing::is_queued;
using testing::OutboxTest;
using testing::read_file_bytes;
using testing::refused_as_full;
using testing::RefusedCall;
using testing::run_where_refused;
using testing::write_file_bytes;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string murls_json(int count) {
  std::vector<Murl> items(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    items[static_cast<std::size_t>(i)].id = "d5-" + std::to_string(i);
    items[static_cast<std::size_t>(i)].text = "m" + std::to_string(i);
    items[static_cast<std::size_t>(i)].created_ms = 5;
  }
  return outbox_to_json_text(items);
}

TEST_F(OutboxTest, FreshProfileStartsEmptyAndFirstPushWritesTheFileWhole) {
  Outbox outbox = load_outbox(app);
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_EQ(outbox.file, outbox_json());
  EXPECT_EQ(outbox.seq, 0u);
  EXPECT_EQ(outbox_files_dir(outbox), files_dir());

  auto id = push_murl(app, outbox, "text", "hello", std::nullopt, std::nullopt);
  ASSERT_TRUE(is_queued(id));
  EXPECT_EQ(**id, "d1735689600000-1");
  EXPECT_EQ(read_file_bytes(outbox_json()),
            R"([{"id":"d1735689600000-1","kind":"text","text":"hello","file":null,"mime":null,)"
            R"("created_ms":1735689600000,"refusals":0,"tries":0,"held":false}])");
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "outbox.json.tmp"));

  // One whole write: the bytes reach stable storage under a temporary name, then one rename
  // replaces the file.
  const auto writes = shell.records_of("store_file");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].target, outbox_json().string());
  EXPECT_TRUE(shell.records_of("store_file_durably").empty());
}

TEST_F(OutboxTest, WithoutADataFolderNothingIsQueued) {
  shell.set_roaming_data_folder(std::nullopt);
  Outbox outbox = load_outbox(app);
  EXPECT_FALSE(outbox.file);
  EXPECT_FALSE(outbox_files_dir(outbox));
  // Nothing could reach the disk, so nothing is confirmed.
  auto text = push_murl(app, outbox, "text", "nowhere to keep it", std::nullopt, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "there is no data folder");
  EXPECT_FALSE(push_murl_with_file(app, outbox, "voice", bytes_of("abc"), "audio/webm"));
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_EQ(outbox.seq, 0u);
  EXPECT_TRUE(shell.records_of("store_file_durably").empty());
}

TEST_F(OutboxTest, LoadingKeepsEveryMurl) {
  write_file_bytes(outbox_json(), murls_json(60));
  Outbox sixty = load_outbox(app);
  ASSERT_EQ(sixty.items.size(), 60u);
  EXPECT_EQ(sixty.items[59].text, "m59");
  EXPECT_TRUE(shell.records_of("move_file_aside").empty());
  EXPECT_TRUE(shell.stderr_lines().empty());
}

// What may be found in place of a readable outbox.json: damage on disk, or what a later release
// wrote. The murls are in it all the same, so it is kept.
struct Damaged {
  std::string_view what;
  std::string bytes;
};

std::vector<Damaged> damaged_files() {
  // Cut inside a murl's text, which a parser's message would quote.
  std::string truncated = murls_json(1);
  truncated.insert(truncated.find(R"("text":")") + 8, "secret words that went on");
  truncated.resize(truncated.find("secret words") + 18);
  std::string one_bad = murls_json(3);
  one_bad.insert(one_bad.size() - 1, R"(,{"id":"x","created_ms":1})");
  static constexpr char kGarbage[] = "secret\0\xff\xfe\x01 words";
  return {
      {"garbage bytes", std::string(kGarbage, sizeof kGarbage - 1)},
      {"truncated JSON", truncated},
      {"an empty file", ""},
      {"JSON of the wrong shape",
       R"({"murls":[{"id":"d1-1","text":"secret words","created_ms":1}]})"},
      {"a record of a later format",
       R"([{"id":"d1-1","kind":"text","body":{"text":"secret words"},"created_ms":"1"}])"},
      {"one murl without its text", one_bad},
  };
}

TEST_F(OutboxTest, AnUnreadableFileIsKeptUnderANameOfItsOwnAndTheOutboxStartsEmpty) {
  for (const Damaged& damaged : damaged_files()) {
    SCOPED_TRACE(damaged.what);
    // A later start: another millisecond, so another name.
    shell.set_wall_clock_ns(shell.wall_clock_ns() + 1'000'000);
    const auto kept = data_folder() / ("outbox.json.unreadable-" + std::to_string(now_ms(app)));
    write_file_bytes(outbox_json(), damaged.bytes);
    const auto lines_before = shell.stderr_lines().size();

    Outbox outbox = load_outbox(app);
    EXPECT_TRUE(outbox.items.empty());
    EXPECT_EQ(outbox.file, outbox_json());
    EXPECT_FALSE(std::filesystem::exists(outbox_json()));
    EXPECT_EQ(read_file_bytes(kept), damaged.bytes);

    const auto lines = shell.stderr_lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    const std::string& line = lines.back();
    EXPECT_TRUE(line.starts_with("[murlo] the outbox could not be read (")) << line;
    EXPECT_TRUE(
        line.ends_with("; it is kept as " + kept.string() + ", and the outbox starts empty"))
        << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << "what the murls say stays private";

    // The next save writes a new outbox.json beside it.
    ASSERT_TRUE(is_queued(push_murl(app, outbox, "text", "new", std::nullopt, std::nullopt)));
    auto reread = read_outbox_text(read_file_bytes(outbox_json()));
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->size(), 1u);
    EXPECT_EQ((*reread)[0].text, "new");
    EXPECT_EQ(read_file_bytes(kept), damaged.bytes);
  }
  // Each start kept its own file, and every one is there.
  std::size_t kept_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_folder())) {
    kept_files += entry.path().filename().string().starts_with("outbox.json.unreadable-");
  }
  EXPECT_EQ(kept_files, damaged_files().size());
}

// A file the system cannot read is kept as well: a later start may read it.
TEST_F(OutboxTest, AFileThatFailsToReadIsKeptWithTheSystemsReason) {
  write_file_bytes(outbox_json(), murls_json(2));
  shell.inject_failure(HeadlessOp::ReadFile,
                       "cannot read outbox.json: Input/output error (os error 5)",
                       outbox_json().string(), 1);
  Outbox outbox = load_outbox(app);
  EXPECT_TRUE(outbox.items.empty());
  const auto kept = data_folder() / "outbox.json.unreadable-1735689600000";
  EXPECT_EQ(read_file_bytes(kept), murls_json(2));
  EXPECT_FALSE(std::filesystem::exists(outbox_json()));
  EXPECT_EQ(shell.stderr_lines(),
            (std::vector<std::string>{
                "[murlo] the outbox could not be read (cannot read outbox.json: Input/output error "
                "(os error 5)); it is kept as " +
                kept.string() + ", and the outbox starts empty"}));
}

// Two unreadable files in the same millisecond (a start, then the outbox read again after an
// update's switch): the second gets a name of its own and the first stays as it was.
TEST_F(OutboxTest, ALaterUnreadableFileNeverReplacesAnEarlierKeptOne) {
  const auto first = data_folder() / "outbox.json.unreadable-1735689600000";
  const auto second = data_folder() / "outbox.json.unreadable-1735689600000-2";
  const auto third = data_folder() / "outbox.json.unreadable-1735689600000-3";
  write_file_bytes(outbox_json(), "first");
  EXPECT_TRUE(load_outbox(app).items.empty());
  write_file_bytes(outbox_json(), "second");
  EXPECT_TRUE(load_outbox(app).items.empty());
  // Whatever holds the next name, a folder included, stays too.
  std::filesystem::create_directory(third);
  write_file_bytes(outbox_json(), "fourth");
  EXPECT_TRUE(load_outbox(app).items.empty());

  EXPECT_EQ(read_file_bytes(first), "first");
  EXPECT_EQ(read_file_bytes(second), "second");
  EXPECT_TRUE(std::filesystem::is_directory(third));
  EXPECT_TRUE(std::filesystem::is_empty(third));
  const auto fourth = data_folder() / "outbox.json.unreadable-1735689600000-4";
  EXPECT_EQ(read_file_bytes(fourth), "fourth");
  const auto lines = shell.stderr_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("kept as " + first.string() + ","), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("kept as " + second.string() + ","), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("kept as " + fourth.string() + ","), std::string::npos) << lines[2];
}

TEST_F(OutboxTest, AMissingFileIsAnEmptyOutboxWithNothingKept) {
  std::filesystem::create_directories(data_folder());
  Outbox outbox = load_outbox(app);
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_EQ(outbox.file, outbox_json());
  EXPECT_TRUE(std::filesystem::is_empty(data_folder()));
  EXPECT_TRUE(shell.stderr_lines().empty());
  // Without its folder too.
  std::filesystem::remove(data_folder());
  EXPECT_TRUE(load_outbox(app).items.empty());
  EXPECT_FALSE(std::filesystem::exists(data_folder()));
  EXPECT_TRUE(shell.stderr_lines().empty());
}

// The recordings an unreadable outbox.json names stay in outbox-files: only a murl of the queue
// takes its own file with it.
TEST_F(OutboxTest, TheRecordingsOfAKeptFileStay) {
  write_file_bytes(files_dir() / "1700000000000-1.bin", "recorded");
  write_file_bytes(
      outbox_json(),
      R"([{"id":"d1700000000000-1","kind":"voice","text":"","file":"1700000000000-1.bin",)"
      R"("mime":"audio/webm","created_ms":"later","refusals":0,"tries":0,"held":false}])");
  Outbox outbox = load_outbox(app);
  ASSERT_TRUE(outbox.items.empty());
  ASSERT_TRUE(is_queued(push_murl_with_file(app, outbox, "voice", bytes_of("new"), "audio/webm")));
  (void)remove_murl_at(app, outbox, 0);
  EXPECT_EQ(read_file_bytes(files_dir() / "1700000000000-1.bin"), "recorded");
  EXPECT_EQ(shell.records_of("remove_file").size(), 1u) << "only the new murl's recording";
}

// On a file system whose rename cannot refuse to replace (NFS, CIFS, eCryptfs, many FUSE
// mounts; here the kernel answers EINVAL as they do), the file is kept aside all the same: under
// a second name, or, without hard links, as a copy. The next save writes outbox.json beside it.
TEST_F(OutboxTest, AFileIsKeptAsideWhereTheFileSystemCannotRenameWithoutReplacing) {
  struct Case {
    const char* what;
    std::initializer_list<RefusedCall> refused;
  };
  for (const Case& c : {Case{"a second name", {RefusedCall::NoReplaceRename}},
                        Case{"a copy", {RefusedCall::NoReplaceRename, RefusedCall::HardLink}}}) {
    SCOPED_TRACE(c.what);
    shell.set_wall_clock_ns(shell.wall_clock_ns() + 1'000'000);
    const auto kept = data_folder() / ("outbox.json.unreadable-" + std::to_string(now_ms(app)));
    const std::string damaged = std::string("secret\0\xff words of ", 18) + c.what;
    write_file_bytes(outbox_json(), damaged);
    const auto lines_before = shell.stderr_lines().size();

    Outbox outbox;
    Pushed pushed = fail("not run");
    ASSERT_EQ(run_where_refused(c.refused,
                                [&] {
                                  outbox = load_outbox(app);
                                  pushed = push_murl(app, outbox, "text", "new", std::nullopt,
                                                     std::nullopt);
                                }),
              "");
    EXPECT_TRUE(is_queued(pushed));
    EXPECT_FALSE(outbox.unreadable_in_place);
    EXPECT_EQ(read_file_bytes(kept), damaged);
    auto reread = read_outbox_text(read_file_bytes(outbox_json()));
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->size(), 1u);
    EXPECT_EQ((*reread)[0].text, "new");

    const auto lines = shell.stderr_lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_TRUE(lines.back().ends_with("; it is kept as " + kept.string() +
                                       ", and the outbox starts empty"))
        << lines.back();
    std::filesystem::remove(outbox_json());
  }
}

// Where the file cannot be kept aside at all (a read-only folder, a full disk), it is not
// written over either: every capture meets a failed save, one that names the file, until the
// outbox is read again with the file readable or gone.
TEST_F(OutboxTest, AFileThatCannotBeKeptAsideIsNeverWrittenOver) {
  write_file_bytes(outbox_json(), "damaged");
  Outbox outbox;
  // Neither renamed, nor linked, nor copied: the disk is full.
  ASSERT_EQ(
      run_where_refused({RefusedCall::NoReplaceRename, RefusedCall::HardLink, RefusedCall::NewFile},
                        [&] { outbox = load_outbox(app); }),
      "");
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_TRUE(outbox.unreadable_in_place);
  EXPECT_EQ(
      std::vector<std::filesystem::path>(std::filesystem::directory_iterator(data_folder()), {}),
      std::vector<std::filesystem::path>{outbox_json()});
  ASSERT_EQ(shell.stderr_lines().size(), 1u);
  const std::string told = shell.stderr_lines()[0];
  EXPECT_TRUE(
      told.starts_with("[murlo] the outbox could not be read (this version cannot read "
                       "what it holds) nor kept under another name (cannot create " +
                       outbox_json().string() + ".unreadable-1735689600000: "))
      << told;
  EXPECT_TRUE(told.ends_with("); nothing is saved over " + outbox_json().string() +
                             " until the program starts again with it readable or gone"))
      << told;

  // The disk has room again, but this outbox does not save over the file: a capture, text or
  // voice, fails as a failed save does.
  const std::string blocked = outbox_json().string() +
                              " could not be read nor kept under another name, and is not "
                              "written over";
  auto text = push_murl(app, outbox, "text", "words", std::nullopt, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, blocked);
  auto voice = push_murl_with_file(app, outbox, "voice", bytes_of("recorded"), "audio/webm");
  ASSERT_FALSE(voice);
  EXPECT_EQ(voice.error().message, blocked);
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_TRUE(std::filesystem::is_empty(files_dir())) << "the recording went with its murl";
  EXPECT_EQ(read_file_bytes(outbox_json()), "damaged");
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "outbox.json.tmp"));

  // Read again (the next start), it goes aside, and saving works again.
  outbox = load_outbox(app);
  EXPECT_FALSE(outbox.unreadable_in_place);
  EXPECT_TRUE(is_queued(push_murl(app, outbox, "text", "words", std::nullopt, std::nullopt)));
  EXPECT_EQ(read_file_bytes(data_folder() / "outbox.json.unreadable-1735689600000"), "damaged");
}

// A failure the shell answers is no different; a folder that cannot be flushed once the file is
// kept is told of with the shell's line, and the file counts as kept.
TEST_F(OutboxTest, AFileThatCannotBeMovedAsideIsToldOf) {
  write_file_bytes(outbox_json(), "damaged");
  shell.inject_failure(HeadlessOp::MoveFileAside, "Read-only file system (os error 30)",
                       outbox_json().string(), 1);
  Outbox outbox = load_outbox(app);
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_TRUE(outbox.unreadable_in_place);
  EXPECT_EQ(
      shell.stderr_lines(),
      (std::vector<std::string>{
          "[murlo] the outbox could not be read (this version cannot read what it holds) nor "
          "kept under another name (Read-only file system (os error 30)); nothing is saved "
          "over " +
          outbox_json().string() + " until the program starts again with it readable or gone"}));
  EXPECT_FALSE(push_murl(app, outbox, "text", "words", std::nullopt, std::nullopt));
  EXPECT_EQ(read_file_bytes(outbox_json()), "damaged");

  shell.inject_failure(HeadlessOp::FlushFolder, "Input/output error (os error 5)");
  EXPECT_FALSE(load_outbox(app).unreadable_in_place);
  const auto kept = data_folder() / "outbox.json.unreadable-1735689600000";
  EXPECT_EQ(read_file_bytes(kept), "damaged");
  const auto lines = shell.stderr_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[murlo] kept " + kept.string() +
                          ", but a power loss may still undo it: Input/output error (os error 5)");
  EXPECT_NE(lines[2].find("it is kept as " + kept.string()), std::string::npos) << lines[2];
}

TEST_F(OutboxTest, PushesStopAtTheLimitWithoutRaisingSeq) {
  write_file_bytes(outbox_json(), murls_json(49));
  Outbox outbox = load_outbox(app);
  auto first = push_murl(app, outbox, "text", "fiftieth", std::nullopt, std::nullopt);
  ASSERT_TRUE(is_queued(first));
  EXPECT_TRUE((*first)->ends_with("-1"));
  EXPECT_TRUE(
      refused_as_full(push_murl(app, outbox, "text", "refused", std::nullopt, std::nullopt)));
  EXPECT_TRUE(
      refused_as_full(push_murl_with_file(app, outbox, "voice", bytes_of("abc"), "audio/webm")));
  EXPECT_EQ(outbox.seq, 1u);
  EXPECT_EQ(outbox.items.size(), 50u);
  EXPECT_FALSE(std::filesystem::exists(files_dir()) && !std::filesystem::is_empty(files_dir()));

  // Sixty loaded: refused until eleven have gone.
  write_file_bytes(outbox_json(), murls_json(60));
  Outbox full = load_outbox(app);
  for (int removed = 0; removed < 10; ++removed) {
    (void)remove_murl_at(app, full, 0);
    EXPECT_TRUE(refused_as_full(push_murl(app, full, "text", "x", std::nullopt, std::nullopt)));
  }
  (void)remove_murl_at(app, full, 0);
  EXPECT_TRUE(is_queued(push_murl(app, full, "text", "x", std::nullopt, std::nullopt)));
  EXPECT_EQ(full.seq, 1u);
}

TEST_F(OutboxTest, IdsAndAttachmentNamesShareTheSequence) {
  Outbox outbox = load_outbox(app);
  auto text_id = push_murl(app, outbox, "text", "one", std::nullopt, std::nullopt);
  shell.set_wall_clock_ns(HeadlessShell::kStartWallNs + 2'500'000);  // 2.5 ms later
  const auto recording = bytes_of(std::string(1000, '\x7f') + std::string("\0\xff", 2));
  auto voice_id = push_murl_with_file(app, outbox, "voice", recording, "audio/webm;codecs=opus");
  ASSERT_TRUE(is_queued(text_id));
  ASSERT_TRUE(is_queued(voice_id));
  EXPECT_EQ(**text_id, "d1735689600000-1");
  EXPECT_EQ(**voice_id, "d1735689600002-2");

  const Murl& voice = outbox.items.back();
  EXPECT_EQ(voice.kind, "voice");
  EXPECT_EQ(voice.text, "");
  EXPECT_EQ(voice.file, "1735689600002-2.bin");
  EXPECT_EQ(voice.mime, "audio/webm;codecs=opus");
  EXPECT_EQ(read_file_bytes(files_dir() / "1735689600002-2.bin"),
            std::string(recording.begin(), recording.end()));
  // The attachment is durable before the murl naming it is saved.
  const auto durable = shell.records_of("store_file_durably");
  const auto writes = shell.records_of("store_file");
  ASSERT_EQ(durable.size(), 1u);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(durable[0].target, (files_dir() / "1735689600002-2.bin").string());
  EXPECT_LT(durable[0].seq, writes[1].seq);
}

TEST_F(OutboxTest, ClockBefore1970GivesZero) {
  shell.set_wall_clock_ns(-1);
  EXPECT_EQ(now_ms(app), 0u);
  shell.set_wall_clock_ns(-5'000'000'000'000);
  Outbox outbox = load_outbox(app);
  EXPECT_EQ(push_murl(app, outbox, "text", "old", std::nullopt, std::nullopt).value(), "d0-1");
  shell.set_wall_clock_ns(1'999'999);
  EXPECT_EQ(now_ms(app), 1u);
}

TEST_F(OutboxTest, FailedAttachmentWritesLeaveNoMurlAndNoSeq) {
  Outbox outbox = load_outbox(app);
  EXPECT_FALSE(push_murl_with_file(app, outbox, "voice", {}, "audio/webm"));

  shell.inject_failure(HeadlessOp::CreateFolders, "denied", files_dir().string(), 1);
  EXPECT_FALSE(push_murl_with_file(app, outbox, "voice", bytes_of("abc"), "audio/webm"));

  shell.inject_failure(HeadlessOp::StoreFileDurably, "disk full", "", 1);
  EXPECT_FALSE(push_murl_with_file(app, outbox, "voice", bytes_of("abc"), "audio/webm"));

  EXPECT_EQ(outbox.seq, 0u);
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_FALSE(std::filesystem::exists(outbox_json()));
  EXPECT_TRUE(is_queued(push_murl_with_file(app, outbox, "voice", bytes_of("abc"), "audio/webm")));
  EXPECT_EQ(outbox.seq, 1u);
}

TEST_F(OutboxTest, APushWhoseSaveFailsIsTakenBackWithItsCause) {
  Outbox outbox = load_outbox(app);
  ASSERT_TRUE(is_queued(push_murl(app, outbox, "text", "one", std::nullopt, std::nullopt)));
  const std::string saved = read_file_bytes(outbox_json());

  struct Case {
    HeadlessOp op;
    std::string_view kind;
  };
  for (const Case& c :
       {Case{HeadlessOp::StoreFile, "text"}, Case{HeadlessOp::CreateFolders, "text"},
        Case{HeadlessOp::StoreFile, "voice"}}) {
    // The attachment's own store comes first: the failure is aimed at the outbox's save.
    const std::string target =
        c.op == HeadlessOp::CreateFolders ? data_folder().string() : outbox_json().string();
    shell.inject_failure(c.op, "disk full", target, 1);
    auto pushed = c.kind == "text"
                      ? push_murl(app, outbox, "text", "two", std::nullopt, std::nullopt)
                      : push_murl_with_file(app, outbox, "voice", bytes_of("abc"), "audio/webm");
    ASSERT_FALSE(pushed) << c.kind;
    EXPECT_NE(pushed.error().message.find("disk full"), std::string::npos);
    EXPECT_EQ(outbox.items.size(), 1u) << "the murl is taken back";
    EXPECT_EQ(outbox.seq, 1u);
    EXPECT_EQ(read_file_bytes(outbox_json()), saved);
    EXPECT_FALSE(std::filesystem::exists(files_dir()) && !std::filesystem::is_empty(files_dir()))
        << "the recording of a murl that was not queued is removed";
  }
  shell.clear_failures();
  ASSERT_TRUE(is_queued(push_murl(app, outbox, "text", "two", std::nullopt, std::nullopt)));
  auto reread = read_outbox_text(read_file_bytes(outbox_json()));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->size(), 2u);
  EXPECT_EQ((*reread)[1].id, outbox.items[1].id);
  EXPECT_TRUE(shell.stderr_lines().empty()) << "a capture's caller tells of its failure";
}

// On a file system that refuses to flush folders, outbox.json already holds the murl once its
// save has renamed it into place, and a folder made on the way is there once mkdir made it: the
// murl counts as saved (taking it back would still deliver it at the next start, without its
// recording), and each save costs one line on standard error, which never tells what the murl says.
TEST_F(OutboxTest, APushWhoseFolderFlushFailsAfterTheRenameIsSaved) {
  Outbox outbox = load_outbox(app);
  shell.inject_failure(HeadlessOp::FlushFolder, "Input/output error (os error 5)");
  auto text = push_murl(app, outbox, "text", "secret words", std::nullopt, std::nullopt);
  auto voice = push_murl_with_file(app, outbox, "voice", bytes_of("sound"), "audio/webm");
  ASSERT_TRUE(is_queued(text));
  ASSERT_TRUE(is_queued(voice));

  ASSERT_EQ(outbox.items.size(), 2u);
  EXPECT_EQ(outbox.seq, 2u);
  auto reread = read_outbox_text(read_file_bytes(outbox_json()));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->size(), 2u);
  EXPECT_EQ((*reread)[0].id, **text);
  EXPECT_EQ((*reread)[1].id, **voice);
  ASSERT_TRUE((*reread)[1].file);
  EXPECT_EQ(read_file_bytes(files_dir() / *(*reread)[1].file), "sound")
      << "the recording that outbox.json names stays";
  EXPECT_TRUE(shell.records_of("remove_file").empty());

  // The data folder and outbox-files are made on the way, and they count as made too.
  auto line = [](std::string_view done, const std::filesystem::path& path) {
    return "[murlo] " + std::string(done) + " " + path.string() +
           ", but a power loss may still undo it: Input/output error (os error 5)";
  };
  EXPECT_EQ(shell.stderr_lines(),
            (std::vector<std::string>{line("made", data_folder()), line("saved", outbox_json()),
                                      line("made", files_dir()), line("saved", outbox_json())}));
}

TEST_F(OutboxTest, AChangeWhoseSaveFailsStaysInMemoryAndTheNextSaveWritesIt) {
  Outbox outbox = load_outbox(app);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(is_queued(push_murl(app, outbox, "text", text, std::nullopt, std::nullopt)));
  }
  const std::string saved = read_file_bytes(outbox_json());

  shell.inject_failure(HeadlessOp::StoreFile, "disk full", outbox_json().string(), 1);
  (void)remove_murl_at(app, outbox, 0);
  EXPECT_EQ(read_file_bytes(outbox_json()), saved) << "the old file stays whole";
  EXPECT_EQ(outbox.items.size(), 2u);
  const auto lines = shell.stderr_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[murlo] the outbox was not saved")) << lines[0];
  EXPECT_NE(lines[0].find("disk full"), std::string::npos) << lines[0];

  ASSERT_TRUE(is_queued(push_murl(app, outbox, "text", "four", std::nullopt, std::nullopt)));
  auto reread = read_outbox_text(read_file_bytes(outbox_json()));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->size(), 3u);
  EXPECT_EQ((*reread)[0].text, "two");
  EXPECT_EQ((*reread)[2].text, "four");
}

TEST_F(OutboxTest, RemovingSavesThenDeletesTheAttachment) {
  Outbox outbox = load_outbox(app);
  auto id = push_murl_with_file(app, outbox, "voice", bytes_of("sound"), "audio/webm");
  ASSERT_TRUE(is_queued(id));
  const auto attachment = files_dir() / *outbox.items[0].file;
  ASSERT_TRUE(std::filesystem::exists(attachment));

  const Murl removed = remove_murl_at(app, outbox, 0);
  EXPECT_EQ(removed.id, **id);
  EXPECT_EQ(read_file_bytes(outbox_json()), "[]");
  EXPECT_FALSE(std::filesystem::exists(attachment));
  const auto renames = shell.records_of("store_file");
  const auto removals = shell.records_of("remove_file");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_LT(renames.back().seq, removals[0].seq);
}

TEST_F(OutboxTest, RemoveByIdTakesTheFirstMatchAndKeepsTheOrder) {
  Outbox outbox = load_outbox(app);
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_TRUE(is_queued(push_murl(app, outbox, "text", text, std::nullopt, std::nullopt)));
  }
  outbox.items[2].id = outbox.items[1].id;  // ids are not checked for uniqueness
  remove_murl_by_id(app, outbox, outbox.items[1].id);
  ASSERT_EQ(outbox.items.size(), 2u);
  EXPECT_EQ(outbox.items[0].text, "a");
  EXPECT_EQ(outbox.items[1].text, "c");

  const auto saves = shell.records_of("store_file").size();
  remove_murl_by_id(app, outbox, "no-such-id");
  EXPECT_EQ(outbox.items.size(), 2u);
  EXPECT_EQ(shell.records_of("store_file").size(), saves);
}

TEST_F(OutboxTest, NamesFromTheFileNeverReachOutsideTheAttachmentFolder) {
  // Files a hostile outbox.json could name.
  write_file_bytes(data_folder() / "outbox.json.bak", "keep");
  write_file_bytes(roaming.path() / "victim.bin", "keep");
  write_file_bytes(files_dir() / "a..b.bin", "keep");
  std::vector<Murl> items;
  for (const std::string& name :
       std::vector<std::string>{"../outbox.json.bak", "..\\victim.bin", "a..b.bin",
                                (roaming.path() / "victim.bin").string(), std::string(), "."}) {
    Murl murl;
    murl.id = "bad";
    murl.kind = "voice";
    murl.file = name;
    murl.created_ms = 1;
    items.push_back(murl);
  }
  write_file_bytes(outbox_json(), outbox_to_json_text(items));
  Outbox outbox = load_outbox(app);
  ASSERT_EQ(outbox.items.size(), items.size());
  while (!outbox.items.empty())
    remove_murl_by_id(app, outbox, "bad");

  EXPECT_TRUE(shell.records_of("remove_file").empty());
  EXPECT_EQ(read_file_bytes(data_folder() / "outbox.json.bak"), "keep");
  EXPECT_EQ(read_file_bytes(roaming.path() / "victim.bin"), "keep");
  EXPECT_EQ(read_file_bytes(files_dir() / "a..b.bin"), "keep");
  EXPECT_EQ(read_file_bytes(outbox_json()), "[]");
}

TEST_F(OutboxTest, FullOutboxStoresNoAttachment) {
  write_file_bytes(outbox_json(), murls_json(50));
  Outbox outbox = load_outbox(app);
  EXPECT_TRUE(
      refused_as_full(push_murl_with_file(app, outbox, "voice", bytes_of("abc"), "audio/webm")));
  EXPECT_TRUE(shell.records_of("store_file_durably").empty());
  EXPECT_EQ(outbox.seq, 0u);
}

}  // namespace
}  // namespace murlo
