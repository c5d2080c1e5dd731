// A fixture for tests against nginx with TLS: a test CA made at test time
// and trusted by the TLS clients for the test's duration, and nginx servers
// started with certificates made from it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/tls/tls_trust.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace quorv::test {

class NginxTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"nginx", "openssl"}) {
      if (!have_program(p)) GTEST_SKIP() << p << " missing";
    }
    ASSERT_TRUE(make_test_certs(dir_.path(), &certs_));
    SetExtraCaFile(certs_.ca_cert);
  }
  void TearDown() override { SetExtraCaFile(""); }

  // An nginx in its own folder `name` of the test directory, with TLS on its
  // second port and `locations` in its server block; on free ports unless
  // told.
  std::unique_ptr<NginxServer> StartNginx(const std::string& name, const std::string& cert, const std::string& key,
                                          const std::string& locations, unsigned short port = 0,
                                          unsigned short tls_port = 0) {
    NginxOptions o;
    o.port = port;
    o.tls_port = tls_port;
    o.dir = dir_.file(name);
    ::mkdir(o.dir.c_str(), 0755);
    o.cert = cert;
    o.key = key;
    o.locations = locations;
    return std::unique_ptr<NginxServer>(new NginxServer(o));
  }

  TempDir dir_;
  TestCerts certs_;
};

}  // namespace quorv::test
