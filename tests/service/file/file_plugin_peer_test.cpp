// The file plugin end to end: a controlling peer (tests/peers/controller_peer.py
// in its file-transfer mode) on a real TCP connection to a plugin stream served
// by FileMsgParser, working in a temporary tree. The peer checks the wire
// forms (ids, record layout, data headers, listings against os.lstat); the
// test checks what happened on disk, with sha256sum for whole files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file_host.h"
#include "file_test_helpers.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/sha256_digest.h"
#include "support/temp_dir.h"

namespace quorv {
namespace {

using test::RandomBytes;
using test::read_file;
using test::Sha256Sum;
using test::write_file;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The lines that are `word`, or start with it and a blank (a tab for REC lines).
std::vector<std::string> With(const std::string& out, const std::string& word) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(out)) {
    if (line == word || line.compare(0, word.size() + 1, word + " ") == 0 ||
        line.compare(0, word.size() + 1, word + "\t") == 0) {
      found.push_back(line);
    }
  }
  return found;
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(separator, start);
    out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// One listing record as the peer printed it.
struct Rec {
  uint64_t count, attrs, size, ctime, mtime, atime, single;
  std::vector<std::string> strings;
};
std::vector<Rec> Records(const std::string& out) {
  std::vector<Rec> recs;
  for (const std::string& line : With(out, "REC")) {
    const std::vector<std::string> f = Split(line, '\t');
    if (f.size() != 13) continue;
    Rec r{};
    uint64_t* fields[] = {&r.count, &r.attrs, &r.size, &r.ctime, &r.mtime, &r.atime, &r.single};
    for (int i = 0; i < 7; ++i) *fields[i] = std::stoull(f[1 + i]);
    r.strings.assign(f.begin() + 8, f.end());
    recs.push_back(r);
  }
  return recs;
}

std::string Backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string Respond(int result, int error) { return "RESPOND " + std::to_string(result) + " " + std::to_string(error); }

// A file message as the peer would send it, as hexadecimal text.
std::string MessageHex(uint8_t id, uint32_t receiver, uint32_t sender, const std::string& body,
                       int64_t inner_adjust = 0) {
  return test::to_hex(test::FileMessage(id, receiver, sender, body, inner_adjust));
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
bool Exists(const std::string& path) { return SizeOf(path) >= 0; }

class FilePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("sha256sum")) GTEST_SKIP() << "sha256sum not installed";
    tree_ = dir_.file("T");
    ASSERT_EQ(0, ::mkdir(tree_.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(T("drives").c_str(), 0755));
    FileParserOptions options;
    options.root = tree_;
    options.drives = T("drives");
    host_ = std::make_unique<test::FileHost>(options);
    ASSERT_TRUE(host_->Listen());
  }
  void TearDown() override { host_.reset(); }

  std::string T(const std::string& relative) const { return tree_ + "/" + relative; }
  void MakeDir(const std::string& relative) { ASSERT_EQ(0, ::mkdir(T(relative).c_str(), 0755)) << relative; }
  void MakeFile(const std::string& relative, const std::string& bytes) {
    ASSERT_TRUE(write_file(T(relative), bytes)) << relative;
  }

  // Runs the peer over one connection; answers everything it printed.
  std::string Peer(const std::vector<std::string>& commands, int timeout_ms = 120000) {
    std::vector<std::string> args = {"--file", host_->GetAddress()};
    args.insert(args.end(), commands.begin(), commands.end());
    test::ChildProcess peer(test::python_peer("controller_peer.py", args));
    const std::string out = peer.read_all(timeout_ms);
    EXPECT_EQ(std::string::npos, out.find("BAD-")) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    return out;
  }

  test::TempDir dir_;
  std::string tree_;
  std::unique_ptr<test::FileHost> host_;
};

TEST_F(FilePlugin, ListingMatchesLstatFieldByField) {
  MakeDir("L");
  MakeDir("L/sub");
  MakeFile("L/file.txt", "hello");
  MakeFile("L/noext", "");
  MakeFile("L/trailing.", "x");
  ASSERT_EQ(0, ::symlink("/etc", T("L/link").c_str()));
  ASSERT_EQ(0, ::mkfifo(T("L/pipe").c_str(), 0600));
  // A sparse file above 4 GiB: sizes travel as 64 bits.
  const int fd = ::open(T("L/big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, 5ll << 30));
  ::close(fd);
  // Read the directory once, so that listing it does not move its access time.
  ASSERT_NE("", test::run_program({"ls", "-a", T("L")}));

  const std::string out = Peer({"listcheck", T("L"), T("L"), "list", T("L")});
  EXPECT_NE(std::string::npos, out.find("LISTCHECK OK 7\n")) << out;
  const std::vector<Rec> recs = Records(out);
  ASSERT_EQ(8u, recs.size());
  EXPECT_EQ(T("L"), recs[0].strings[0]);
  EXPECT_EQ(tree_ + "/", recs[0].strings[1]);
  EXPECT_EQ("L", recs[0].strings[2]);
  bool big = false;
  for (const Rec& r : recs) big = big || (r.strings[2] == "big.bin" && r.size == (5ull << 30));
  EXPECT_TRUE(big) << out;
}

TEST_F(FilePlugin, SpecialRootsFilesAndMissingPaths) {
  MakeFile("drives/a", "");
  MakeDir("drives/b");
  MakeDir("newfolder");
  MakeFile("newfolder/one", "1");
  MakeDir("R");
  MakeDir("R/a");
  MakeFile("R/x.dat", "12345");

  // "#drives" names itself and no parent; "#desktop" is "/".
  std::vector<Rec> recs = Records(Peer({"list", "#drives"}));
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(2u, recs[0].count);
  EXPECT_EQ("#drives", recs[0].strings[0]);
  EXPECT_EQ("", recs[0].strings[1]);
  EXPECT_EQ(16u, recs[0].attrs);

  recs = Records(Peer({"list", "#desktop"}));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ("/", recs[0].strings[0]);
  bool etc = false;
  for (const Rec& r : recs) {
    if (r.strings[2] != "etc") continue;
    etc = true;
    EXPECT_EQ("//\\\\etc", r.strings[0]);  // "/" + "/" + name, backslashed
    EXPECT_EQ("//\\", r.strings[1]);
    EXPECT_EQ(16u, r.attrs);
  }
  EXPECT_TRUE(etc);

  // A regular file: one record, no times, the single-file flag.
  const std::string file = T("R/x.dat");
  recs = Records(Peer({"list", file}));
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(0x2020u, recs[0].attrs);
  EXPECT_EQ(5u, recs[0].size);
  EXPECT_EQ(1u, recs[0].single);
  EXPECT_EQ(0u, recs[0].ctime + recs[0].mtime + recs[0].atime);
  EXPECT_EQ((std::vector<std::string>{"//" + Backslashed(file), "//" + Backslashed(T("R/")), "x.dat", "dat", file}),
            recs[0].strings);

  // A missing path answers a listing without records; a relative path
  // resolves against the root, ".." by the file system; an empty one is
  // "newfolder".
  const std::string out = Peer({"list", T("missing"), "list", "R/a/..", "list", "u16hex:"});
  const std::vector<std::string> listings = With(out, "LISTING");
  ASSERT_EQ(3u, listings.size()) << out;
  EXPECT_EQ("LISTING 28 0", listings[0]);
  recs = Records(out);
  ASSERT_EQ(5u, recs.size()) << out;
  EXPECT_EQ(T("R/a/.."), recs[0].strings[0]);
  EXPECT_EQ(2u, recs[0].count);  // R's entries: a and x.dat
  EXPECT_EQ(T("newfolder"), recs[3].strings[0]);
  EXPECT_EQ(1u, recs[3].count);
}

TEST_F(FilePlugin, ChangesAnswerEveryFailure) {
  MakeDir("C");
  MakeDir("C/dir");
  MakeFile("C/f1", "first");
  MakeFile("C/f3", "third");
  MakeFile("C/plain", "p");
  MakeDir("C/tree");
  MakeDir("C/tree/deep");
  MakeFile("C/tree/deep/x", "x");
  MakeDir("O");
  MakeFile("O/keep", "outside");
  ASSERT_EQ(0, ::symlink(T("O").c_str(), T("C/tree/out").c_str()));
  ASSERT_EQ(0, ::symlink(T("O").c_str(), T("C/tree/deep/out").c_str()));
  MakeDir("C/a");
  MakeDir("C/b");
  MakeFile("C/b/inside", "b");

  const struct {
    std::vector<std::string> command;
    std::string answer;
  } rows[] = {
      {{"mkdir", T("C/new")}, Respond(0, 0)},
      {{"mkdir", T("C/new")}, Respond(-1, EEXIST)},
      {{"mkdir", T("C/none/x")}, Respond(-1, ENOENT)},
      {{"rename", T("C/f1"), T("C/f3")}, Respond(0, 0)},   // file over file
      {{"rename", T("C/f3"), T("C/dir")}, Respond(0, 0)},  // into a directory
      {{"rename", T("C/nothing"), T("C/z")}, Respond(-1, ENOENT)},
      {{"rename", "u16hex:", T("C/z")}, Respond(-1, ENOENT)},  // empty source
      {{"delete", T("C/tree")}, Respond(0, 0)},                // links in it removed as links
      {{"delete", T("C/a/../b")}, Respond(0, 0)},
      {{"delete", T("C/missing")}, Respond(0, 0)},
      {{"delete", T("C/plain/x")}, Respond(-1, ENOTDIR)},
      {{"delete", "u16hex:00d8"}, Respond(-1, EILSEQ)},  // a lone surrogate
      {{"mkdir", "u16hex:41003fdc"}, Respond(-1, EILSEQ)},
  };
  std::vector<std::string> commands;
  for (const auto& row : rows) commands.insert(commands.end(), row.command.begin(), row.command.end());
  const std::vector<std::string> answers = With(Peer(commands), "RESPOND");
  ASSERT_EQ(std::size(rows), answers.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(rows[i].answer, answers[i]) << rows[i].command[0] << " " << rows[i].command[1];
  }

  struct stat st {};
  ASSERT_EQ(0, ::stat(T("C/new").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(Exists(T("C/f1")));
  EXPECT_FALSE(Exists(T("C/f3")));
  EXPECT_EQ("first", read_file(T("C/dir/f3")));
  EXPECT_FALSE(Exists(T("C/tree")));
  EXPECT_EQ("outside", read_file(T("O/keep")));  // the tree behind the links is intact
  EXPECT_TRUE(Exists(T("C/a")));
  EXPECT_FALSE(Exists(T("C/b")));
}

TEST_F(FilePlugin, DownloadsInPiecesWithTheEndFlag) {
  MakeDir("D");
  const struct {
    const char* name;
    size_t size;
    std::vector<std::string> pieces;
  } files[] = {
      {"empty", 0, {"PIECE 0 11 0"}},
      {"one", 131072, {"PIECE 131072 11 131072"}},
      {"three", 300000, {"PIECE 131072 10 300000", "PIECE 131072 10 300000", "PIECE 37856 11 300000"}},
      {"five", 5u << 20, {}},
  };
  std::vector<std::string> commands;
  for (const auto& f : files) {
    MakeFile(std::string("D/") + f.name, RandomBytes(f.size, static_cast<uint32_t>(f.size)));
    commands.insert(commands.end(),
                    {"download", T(std::string("D/") + f.name), dir_.file(std::string(f.name) + ".got")});
  }
  ASSERT_EQ(0, ::mkfifo(T("D/fifo").c_str(), 0600));
  commands.insert(commands.end(), {"download", T("D/fifo"), "/dev/null", "download", T("D/missing"), "/dev/null",
                                   "download", T("D"), "/dev/null"});
  const std::string out = Peer(commands);

  const std::vector<std::string> pieces = With(out, "PIECE");
  const std::vector<std::string> done = With(out, "DOWNLOADED");
  ASSERT_EQ(4u, done.size()) << out;
  ASSERT_EQ(1u + 1 + 3 + 40, pieces.size()) << out;
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    const auto& f = files[i];
    const std::string source = T(std::string("D/") + f.name);
    EXPECT_EQ("DOWNLOADED " + std::to_string(f.size) + " " + Sha256Sum(source), done[i]);
    EXPECT_EQ(Sha256Sum(source), Sha256Sum(dir_.file(std::string(f.name) + ".got")));
    if (!f.pieces.empty()) {
      for (const std::string& piece : f.pieces) EXPECT_EQ(piece, pieces[at++]) << f.name;
    } else {
      for (int p = 0; p < 40; ++p) {
        EXPECT_EQ(p < 39 ? "PIECE 131072 10 5242880" : "PIECE 131072 11 5242880", pieces[at++]);
      }
    }
  }
  // A further control message after the end is ignored, every time.
  EXPECT_EQ(4u, With(out, "EXTRA-IGNORED").size()) << out;
  // What cannot be read as a regular file is answered at once.
  EXPECT_EQ((std::vector<std::string>{Respond(-1, EINVAL), Respond(-1, ENOENT), Respond(-1, EISDIR)}),
            With(out, "RESPOND"));
}

TEST_F(FilePlugin, UploadsNewReplacedAndResumed) {
  MakeDir("U");
  const std::string small = RandomBytes(1000, 1);
  const std::string local = dir_.file("small.bin");
  ASSERT_TRUE(write_file(local, small));
  MakeFile("U/existing", "old contents");
  MakeFile("U/existing.###", "an old temporary file");
  // A sparse temporary file past 4 GiB: the offset travels as 64 bits.
  const uint64_t stored = (4ull << 30) + 5000;
  const int fd = ::open(T("U/huge.###").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(stored)));
  ::close(fd);
  MakeDir("U/full");
  MakeFile("U/full/x", "x");
  MakeFile("linked", "the link's target");
  ASSERT_EQ(0, ::symlink(T("linked").c_str(), T("U/link").c_str()));

  const std::string out = Peer({"upload", local, T("U/new"), "upload", local, T("U/existing"), "uploadafter", local,
                                T("U/huge"), "upload", local, T("U/link"), "upload", local, T("U/full")});
  EXPECT_EQ((std::vector<std::string>{"ACCEPT 2 0", "ACCEPT 2 0", "ACCEPT 2 " + std::to_string(stored), "ACCEPT 2 0",
                                      "ACCEPT 2 0"}),
            With(out, "ACCEPT"))
      << out;
  EXPECT_EQ((std::vector<std::string>{"UPLOADED 1000", "UPLOADED 1000", "UPLOADED " + std::to_string(stored + 1000),
                                      "UPLOADED 1000"}),
            With(out, "UPLOADED"));
  // A link at the destination is replaced, never written through.
  struct stat st {};
  ASSERT_EQ(0, ::lstat(T("U/link").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(small, read_file(T("U/link")));
  EXPECT_EQ("the link's target", read_file(T("linked")));
  // One piece (begin, data and end) is stored and moved into place.
  EXPECT_EQ(small, read_file(T("U/new")));
  EXPECT_FALSE(Exists(T("U/new.###")));
  // An existing destination starts over, whatever an old temporary file held.
  EXPECT_EQ(small, read_file(T("U/existing")));
  // The resumed upload's piece lands after the stored bytes.
  ASSERT_EQ(static_cast<off_t>(stored + 1000), SizeOf(T("U/huge")));
  std::string tail(1000, '\0');
  const int in = ::open(T("U/huge").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  EXPECT_EQ(1000, ::pread(in, &tail[0], 1000, static_cast<off_t>(stored)));
  ::close(in);
  EXPECT_EQ(small, tail);
  // A final move that fails is answered; the directory stays as it was.
  EXPECT_EQ((std::vector<std::string>{Respond(-1, EISDIR)}), With(out, "RESPOND"));
  EXPECT_EQ("x", read_file(T("U/full/x")));
}

// A temporary file the service may have been handed by someone else (a link,
// a second name of another file, another user's file) is never resumed nor
// written through: it is replaced and the upload starts from 0, with or
// without a destination there. Names that cannot be made are refused.
TEST_F(FilePlugin, UploadReplacesTemporaryFilesNotItsOwn) {
  MakeDir("S");
  const std::string local = dir_.file("small.bin");
  ASSERT_TRUE(write_file(local, "data"));
  MakeFile("victim", "keep me");
  // Links, alone and beside an existing destination.
  ASSERT_EQ(0, ::symlink(T("victim").c_str(), T("S/D.###").c_str()));
  MakeFile("S/E", "existing");
  ASSERT_EQ(0, ::symlink(T("victim").c_str(), T("S/E.###").c_str()));
  // A second name of a file of the service's own.
  ASSERT_EQ(0, ::link(T("victim").c_str(), T("S/H.###").c_str()));
  std::vector<std::string> commands = {"upload", local, T("S/D"), "upload", local, T("S/E"), "upload", local, T("S/H")};
  // Another user's file, writable by all, alone and with a destination of
  // that user's beside it.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    for (const char* planted : {"S/N.###", "S/P", "S/P.###"}) {
      MakeFile(planted, "planted by nobody");
      ASSERT_EQ(0, ::chown(T(planted).c_str(), 65534, 65534));
      ASSERT_EQ(0, ::chmod(T(planted).c_str(), 0666));
    }
    for (const char* name : {"S/N", "S/P"}) commands.insert(commands.end(), {"upload", local, T(name)});
  }
  const std::string long_name = T("S/" + std::string(253, 'n'));
  commands.insert(commands.end(), {"upload", local, long_name, "upload", local, "u16hex:00dc"});

  const std::string out = Peer(commands);
  EXPECT_EQ((std::vector<std::string>{Respond(-1, ENAMETOOLONG), Respond(-1, EILSEQ)}), With(out, "RESPOND")) << out;
  const size_t uploads = as_root ? 5 : 3;
  EXPECT_EQ(std::vector<std::string>(uploads, "ACCEPT 2 0"), With(out, "ACCEPT")) << out;
  EXPECT_EQ(std::vector<std::string>(uploads, "UPLOADED 4"), With(out, "UPLOADED")) << out;
  EXPECT_EQ("keep me", read_file(T("victim")));
  std::vector<std::string> written = {"S/D", "S/E", "S/H"};
  if (as_root) written.insert(written.end(), {"S/N", "S/P"});
  for (const std::string& name : written) {
    EXPECT_EQ("data", read_file(T(name))) << name;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(T(name).c_str(), &st)) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_FALSE(Exists(T(name + ".###"))) << name;
  }
}

TEST_F(FilePlugin, UploadResumesAfterTheConnectionIsCut) {
  MakeDir("X");
  const std::string data = RandomBytes((1u << 20) + 7, 42);
  const std::string local = dir_.file("big.bin");
  ASSERT_TRUE(write_file(local, data));

  std::string out = Peer({"uploadcut", local, T("X/D"), "393216"});
  ASSERT_EQ((std::vector<std::string>{"CUT 393216"}), With(out, "CUT")) << out;
  // The cut stream's parser has ended: what it stored stays for the resume.
  ASSERT_TRUE(host_->WaitIdle());
  const off_t kept = SizeOf(T("X/D.###"));
  ASSERT_GE(kept, 0);
  EXPECT_LE(kept, 393216);
  EXPECT_EQ(0, kept % 131072);  // whole pieces only
  EXPECT_FALSE(Exists(T("X/D")));

  out = Peer({"upload", local, T("X/D")});
  EXPECT_EQ((std::vector<std::string>{"ACCEPT 2 " + std::to_string(kept)}), With(out, "ACCEPT")) << out;
  EXPECT_EQ((std::vector<std::string>{"UPLOADED " + std::to_string(data.size())}), With(out, "UPLOADED"));
  EXPECT_EQ(Sha256Sum(local), Sha256Sum(T("X/D")));
  EXPECT_FALSE(Exists(T("X/D.###")));
}

TEST_F(FilePlugin, NamesRoundTripThroughTheListing) {
  MakeDir("N");
  MakeFile("N/caf\xe9", "latin-1 name");
  MakeFile("N/\xf0\x9f\x98\x80.txt", "emoji name");
  const std::string out = Peer({"listed", T("N")});
  std::vector<std::string> entries = With(out, "ENTRY");
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{"ENTRY caf\xe9 " + test::Sha256Hex("latin-1 name") + " 0 0",
                                      "ENTRY \xf0\x9f\x98\x80.txt " + test::Sha256Hex("emoji name") + " 0 0"}),
            entries)
      << out;
  EXPECT_EQ("", test::run_program({"ls", "-A", T("N")})) << "renamed and deleted by those names";
}

TEST_F(FilePlugin, MalformedMessagesAreNotAnswered) {
  const std::string header_8 = std::string("\x08\0\0\0\x08\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0abcd", 24);
  const std::string good_header = std::string("\x08\0\0\0\x14\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0abcd", 24);
  const std::string upload_past = std::string("\x0c\0\x04\0\x10\0\x04\0\0\0\0\0a\0b\0", 16);
  const std::vector<std::string> raws = {
      MessageHex(0x01, 0, 1, std::string(2, '\0')),       // listing body under 4 bytes
      MessageHex(0x0A, 0, 1, std::string(1, 'a')),        // create-directory body under 2 bytes
      MessageHex(0x04, 0, 1, std::string(8, '\0')),       // upload body under 12 bytes
      MessageHex(0x04, 0, 1, upload_past),                // destination past the body
      MessageHex(0x05, 77, 1, header_8),                  // data header size below 20
      MessageHex(0x05, 77, 1, good_header),               // data for no transfer
      MessageHex(0x06, 77, 1, ""),                        // control for no transfer
      MessageHex(0x14, 77, 1, std::string(8, '\0')),      // respond for no transfer
      MessageHex(0x09, 0, 1, "whatever"),                 // no such message
      MessageHex(0x07, 0, 1, std::string("a\0", 2), 64),  // inner length past the message
  };
  std::vector<std::string> commands;
  for (const std::string& raw : raws) commands.insert(commands.end(), {"raw", raw});
  commands.insert(commands.end(), {"mkdir", T("still-working")});
  const std::string out = Peer(commands);
  EXPECT_EQ(raws.size(), With(out, "RAW-SILENT").size()) << out;
  EXPECT_EQ((std::vector<std::string>{Respond(0, 0)}), With(out, "RESPOND"));
}

}  // namespace
}  // namespace quorv
