// The network watch inside a network namespace: the manager logs on over a
// veth-backed local address; when the link goes down and comes back while the
// host is not on line, it logs on again at once instead of waiting for its
// retry.
#include "session/logon/local_net_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/connect_manager.h"
#include "support/child_process.h"
#include "support/connect_owner.h"
#include "support/logon_server_peer.h"
#include "support/net_namespace.h"
#include "support/temp_dir.h"
#include "support/web_api_peer.h"

namespace {

using quorv::test::StateChange;
using quorv::test::TestConnectOwner;

using quorv::test::kBegin;
using quorv::test::kIdle;
using quorv::test::kLoged;
using quorv::test::kLoging;
const char kLocal[] = "10.202.0.1";

TEST(LocalNetWatch, LinkBackWhileOffLineLogsOnAtOnce) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  if (!quorv::test::have_program("ethtool") || !quorv::test::have_program("openssl")) {
    GTEST_SKIP() << "needs ethtool and openssl";
  }
  int status = quorv::test::run_in_net_namespace([] {
    ASSERT_TRUE(quorv::test::shell(std::string("ip link add up0 type veth peer name up1 && ip addr add ") + kLocal +
                                   "/24 dev up0 && ip link set up0 up && ip link set up1 up"));
    quorv::test::wait_ethtool_link("up0", 1);

    quorv::test::TempDir dir;
    quorv::test::WebApiPeer web(dir.path());
    ASSERT_TRUE(web.running());
    ASSERT_TRUE(web.Script(R"({"/remote/get-fastcode": {"code": "0"}})"));
    quorv::test::LogonServerPeer logon(dir.file("server.crt"), dir.file("server.key"));
    ASSERT_TRUE(logon.ok());
    // The local-address test connection goes to the veth address itself
    // (refused at once), so the detected address is that one.
    SetBuiltinHost(BuiltinHost::kWebSite, kLocal);
    CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(dir.file("quorv.conf"));
    ASSERT_TRUE(store->set_value("", "user", "alice"));
    ASSERT_TRUE(store->set_value("", "dvapi", web.server().c_str()));
    ASSERT_TRUE(store->set_value("", "httpsserver", ("localhost:" + std::to_string(logon.port())).c_str()));

    TestConnectOwner owner;
    CConnectManager::Timings t;
    t.retry_ms = 600000;  // only the watch brings the host back within the test
    t.net_watch_ms = 200;
    owner.SetTimings(t);
    ASSERT_TRUE(owner.Start());
    owner.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));
    ASSERT_TRUE(owner.Logon());
    ASSERT_TRUE(owner.WaitFor({kLoging, kLoged, 0}));
    for (int i = 0; i < 100 && owner.LocalAddress() != inet_addr(kLocal); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(owner.LocalAddress(), inet_addr(kLocal));

    // The server drops the host and refuses it for now: re-login, retry far off.
    ASSERT_TRUE(logon.Set("response", "close"));
    ASSERT_EQ(logon.Command("close"), "OK");
    ASSERT_TRUE(owner.WaitFor({kLoged, kIdle, 0}));

    // Link down: nothing to do. Link up while not on line: logged on again.
    ASSERT_TRUE(logon.Set("response", "ok"));
    ASSERT_TRUE(quorv::test::shell("ip link set up1 down"));
    quorv::test::wait_ethtool_link("up0", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(owner.CurrentState(), RC_STATUS_RECONNECT_IDLE);
    ASSERT_TRUE(quorv::test::shell("ip link set up1 up"));
    ASSERT_TRUE(owner.WaitFor({kIdle, kBegin, 0}));
    ASSERT_TRUE(owner.WaitFor({kBegin, kLoging, 0}, 2));
    ASSERT_TRUE(owner.WaitFor({kLoging, kLoged, 0}, 2));
    EXPECT_EQ(logon.CountEvents("CONNECTION"), 2);
    owner.Stop();
    SetBuiltinHost(BuiltinHost::kWebSite, "");
  });
  EXPECT_EQ(status, 0);
}

TEST(LocalNetWatch, TellsTheManagerOnlyOfChanges) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  if (!quorv::test::have_program("ethtool")) GTEST_SKIP() << "needs ethtool";
  int status = quorv::test::run_in_net_namespace([] {
    ASSERT_TRUE(quorv::test::shell(std::string("ip link add up0 type veth peer name up1 && ip addr add ") + kLocal +
                                   "/24 dev up0 && ip link set up0 up"));
    quorv::test::wait_ethtool_link("up0", 0);
    // Without a manager a tick does nothing; with one, the first tick after a
    // change tells it (the manager, off-line, then posts a logout and a logon
    // that find no store and wait for the retry).
    CCheckLocalNetStatus idle(nullptr, kLocal);
    idle();
    EXPECT_FALSE(idle.CheckLocalNet());

    TestConnectOwner owner;
    CConnectManager::Timings t;
    t.retry_ms = 600000;
    owner.SetTimings(t);
    ASSERT_TRUE(owner.Start());
    CCheckLocalNetStatus watch(&owner, kLocal);
    watch();  // no change: nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(owner.Changes().empty());
    ASSERT_TRUE(quorv::test::shell("ip link set up1 up"));
    quorv::test::wait_ethtool_link("up0", 1);
    EXPECT_TRUE(watch.CheckLocalNet());
    watch();
    ASSERT_TRUE(owner.WaitFor({kLoging, kIdle, 1}));
    EXPECT_EQ(owner.Changes().front(), StateChange({kBegin, kLoging, 0}));
    watch();  // the same state again: nothing more
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(owner.Changes().size(), 2u);
    owner.Stop();
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
