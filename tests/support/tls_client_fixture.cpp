/*
 * Sets up and tears down the ground for TLS client tests, and copies text into a buffer for each
 * write.
 */
#include "support/tls_client_fixture.h"

#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/tls/tls_trust.h"
#include "support/child_process.h"

namespace quorv::test {

void TlsClientFixture::SetUp() {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl missing";
  ASSERT_TRUE(make_test_certs(dir_.path(), &certs_));
  SetExtraCaFile(certs_.ca_cert);
  ASSERT_TRUE(reactor_.Run(1));
}

void TlsClientFixture::TearDown() {
  // Streams are disconnected and the reactor stopped before the stream references drop, so no
  // callback reaches a collector afterwards. The extra CA is cleared last.
  for (auto& s : streams_) s->Disconnect(0);
  reactor_.Stop();
  streams_.clear();
  SetExtraCaFile("");
}

StreamCollector& TlsClientFixture::NewCollector() {
  collectors_.emplace_back();
  return collectors_.back();
}

int TlsClientFixture::Send(IBaseStream* stream, const std::string& text) {
  CRefObj<IBuffer> b = cpy2buf(text.data(), text.size());
  return stream->Write(b, text.size(), kInfiniteMs);
}

}  // namespace quorv::test
