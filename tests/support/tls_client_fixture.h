// TlsClientFixture: the common ground of tests that run TLS client streams
// against real servers: test certificates (their CA trusted beside the
// system bundle), a running reactor, and handlers (StreamCollector) that
// outlive the streams. Every tracked stream is disconnected and the reactor
// stopped before the handlers go, so nothing reaches a handler after a test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/base/reference.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream.h"
#include "support/stream_collector.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace quorv::test {

class TlsClientFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  StreamCollector& NewCollector();
  // Keeps `stream` until the end of the test (and disconnects it then).
  void Track(IBaseStream* stream) { streams_.push_back(CRefObj<IBaseStream>(stream)); }
  // Writes a copy of `text`; answers the stream's answer.
  static int Send(IBaseStream* stream, const std::string& text);

  TempDir dir_;
  TestCerts certs_;
  std::deque<StreamCollector> collectors_;  // outlive the streams
  CReactor_T<CTCPSelectTaskTracker> reactor_;
  std::vector<CRefObj<IBaseStream>> streams_;
};

}  // namespace quorv::test
