// The file plugin on the direct road: the controlling peer
// (tests/peers/controller_peer.py --file ... --logon) connects over TCP to a
// plugin stream (CTCPPluginStream, as the classification builds for a direct
// connection), logs on for "file" with a session the host issued, and works
// through plugin-data messages with rate-control reports; the test plugin
// manager runs FileMsgParser::MsgLoop on a thread of its own for the stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/reactor/reactor.h"
#include "file_test_helpers.h"
#include "remote/endpoint/controller_sessions.h"
#include "service/file/file_msg_parser.h"
#include "support/child_process.h"
#include "support/direct_plugin_acceptor.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"

namespace quorv {
namespace {

using test::DirectPluginAcceptor;
using test::LinesWith;
using test::RandomBytes;
using test::Sha256Sum;

// Each test gets a fresh directory T under its own temporary directory, a plugin manager whose
// plugin serves files from T, sessions on a frozen clock, and an acceptor listening on a loopback
// port.
class FilePluginRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every transfer check compares sha256sum digests, so the test cannot judge anything without
    // the program.
    if (!test::have_program("sha256sum")) GTEST_SKIP() << "sha256sum not installed";
    tree_ = dir_.file("T");
    // The directory must not exist yet, so mkdir returns 0 only in a fresh temporary directory.
    ASSERT_EQ(0, ::mkdir(tree_.c_str(), 0755));
    manager_ = new test::TestPluginManager();
    FileParserOptions options;
    options.root = tree_;
    // The lambda captures the options by value, so each stream gets its own parser rooted at T.
    // The parser lives until MsgLoop returns.
    manager_->SetPlugin([options](test::TestPluginManager&, IPluginStreamRaw* stream) {
      CRefObj<FileMsgParser> parser(new FileMsgParser(stream, options));
      parser->MsgLoop();
    });
    // The clock always returns 1000000, so no issued session ages while a test runs.
    sessions_ =
        std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [] { return uint64_t{1000000}; });
    // The acceptor needs the manager and the sessions before StartListen, since it hands each
    // logged-on stream to them.
    acceptor_.manager = manager_.get();
    acceptor_.sessions = sessions_;
    ASSERT_TRUE(reactor_.Run(1));
    // Port 0 lets the system choose a free port; Peer later reads the chosen address back through
    // GetAddress.
    ASSERT_TRUE(acceptor_.StartListen("127.0.0.1", 0, &reactor_));
  }
  void TearDown() override {
    // A skip in SetUp happens before the manager exists, and then there is nothing to stop.
    if (!manager_) return;
    manager_->Stop();
    acceptor_.Stop();
    acceptor_.CloseAll();
    // The reactor stops after the acceptor and the streams that were started on it.
    reactor_.Stop();
  }

  // For example, T("down.bin") gives the tree path followed by "/down.bin".
  std::string T(const std::string& relative) const { return tree_ + "/" + relative; }
  // The peer's arguments are "--file", the listening address, "--logon" and the session, then the
  // commands in the order given. The call blocks until the child's output is read.
  std::string Peer(const std::string& session, const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"--file", acceptor_.GetAddress(), "--logon", session};
    args.insert(args.end(), commands.begin(), commands.end());
    test::ChildProcess peer(test::python_peer("controller_peer.py", args));
    return peer.read_all(120000);
  }

  test::TempDir dir_;
  std::string tree_;
  CRefObj<test::TestPluginManager> manager_;
  std::shared_ptr<CControllerSessions> sessions_;
  DirectPluginAcceptor acceptor_;
  CReactor reactor_;
};

TEST_F(FilePluginRoad, AnIssuedSessionBrowsesDownloadsAndUploads) {
  // The download is 300000 bytes and the upload is 3 MiB plus 11, that is 3145739 bytes. Fixed
  // seeds make the data the same on every run.
  const std::string down = RandomBytes(300000, 5), up = RandomBytes((3u << 20) + 11, 6);
  ASSERT_TRUE(test::write_file(T("down.bin"), down));
  const std::string local = dir_.file("up.bin");
  ASSERT_TRUE(test::write_file(local, up));

  const std::string session = sessions_->Issue("127.0.0.1");
  // "mkdir new" comes before the upload because the upload writes into new/.
  const std::string out = Peer(session, {"mkdir", "new", "list", tree_, "download", T("down.bin"),
                                         dir_.file("down.got"), "upload", local, T("new/up.bin")});
  EXPECT_EQ("LOGON 1\n", LinesWith(out, "LOGON")) << out;
  EXPECT_EQ("RESPOND 0 0\n", LinesWith(out, "RESPOND"));
  EXPECT_EQ("LISTING", LinesWith(out, "LISTING").substr(0, 7));
  // 300000 = 131072 + 131072 + 37856: two full pieces, then the remainder.
  EXPECT_EQ("PIECE 131072 10 300000\nPIECE 131072 10 300000\nPIECE 37856 11 300000\n", LinesWith(out, "PIECE"));
  EXPECT_EQ("DOWNLOADED 300000 " + Sha256Sum(T("down.bin")) + "\n", LinesWith(out, "DOWNLOADED"));
  EXPECT_EQ("ACCEPT 2 0\n", LinesWith(out, "ACCEPT"));
  EXPECT_EQ("UPLOADED " + std::to_string(up.size()) + "\n", LinesWith(out, "UPLOADED"));
  EXPECT_NE(std::string::npos, out.find("\nDONE\n")) << out;
  EXPECT_EQ(Sha256Sum(local), Sha256Sum(T("new/up.bin")));

  // A single logon must register exactly once, under plugin "file", with the session the host
  // issued.
  ASSERT_EQ(1u, manager_->Registrations().size());
  EXPECT_EQ("file", manager_->Registrations()[0].plugin);
  EXPECT_EQ(session, manager_->Registrations()[0].session);
}

// The session is well formed but was never issued, so the logon is refused with LOGON 2 instead of
// LOGON 1.
TEST_F(FilePluginRoad, AnUnknownSessionReachesNoFile) {
  const std::string out = Peer("0123456789abcdef0123456789abcdef", {"mkdir", "never"});
  EXPECT_EQ("LOGON 2\n", LinesWith(out, "LOGON")) << out;
  struct stat st {};
  // stat fails because the directory was never made: the mkdir never reached a plugin.
  EXPECT_NE(0, ::stat(T("never").c_str(), &st));
  EXPECT_TRUE(manager_->Registrations().empty());
}

}  // namespace
}  // namespace quorv
