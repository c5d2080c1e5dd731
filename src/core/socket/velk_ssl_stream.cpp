/*
 * Runs an mbed TLS client session over the descriptor of the stream below. on_connect builds a
 * fresh Tls context, seeds its random generator, applies the shared client trust set-up and the
 * peer name, then drives the handshake through net_recv_ and net_send_. Those two callbacks bound
 * each I/O by the handshake time-out and the chain's deadline. read and write work only after a
 * handshake has succeeded and report any engine error as -1. Every failure is printed and logged
 * with the engine's error text.
 */
#include "core/socket/velk_ssl_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "core/base/file_log.h"
#include "core/socket/velk_socket.h"
#include "core/tls/tls_trust.h"

namespace velk {

namespace {

// Passed without its terminator as the generator's personalisation data.
constexpr char kPersonalisation[] = "velk_ssl_client1";  // 16 characters for the random generator

}  // namespace

// The constructor initialises the four engine contexts and the destructor body frees them. That
// body runs before trust and peer_address are released, so conf and ssl are freed before the chain
// and the address they refer to.
struct ssl_stream::Tls {
  Tls() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~Tls() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  TlsTrustRef trust;            // the CA chain conf points to
  TlsPeerAddress peer_address;  // read by the engine's verify callback
};

const char* error_polarssl_string(int code) {
  // Per-thread buffer: each call on a thread overwrites the text the previous call returned.
  thread_local char text[128];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

ssl_stream::ssl_stream(istream* inner, const std::string& hostname) : hostname_(hostname) { stack_over(inner); }

ssl_stream::~ssl_stream() = default;

// -1 when nothing is stacked below.
int ssl_stream::fd() { return lower() ? lower()->fd() : -1; }

int ssl_stream::on_connect() {
  last_error_ = 0;
  if (init_ssl()) return 0;
  // connected_ stays false after any failure of init_ssl, so read and write answer -1.
  on_disconnect(0);
  return last_error_;
}

bool ssl_stream::init_ssl() {
  connected_ = false;
  // A new context for each handshake; any previous session is freed here.
  tls_.reset(new Tls);
  int r = mbedtls_ctr_drbg_seed(&tls_->drbg, mbedtls_entropy_func, &tls_->entropy,
                                reinterpret_cast<const unsigned char*>(kPersonalisation), sizeof kPersonalisation - 1);
  if (r != 0) {
    printf(" failed\n  ! ctr_drbg_init failed, error:%d, message:%s\n", r, error_polarssl_string(r));
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "ctr_drbg_init failed with%s", error_polarssl_string(r));
    last_error_ = r;
    return false;
  }
  tls_->trust = ConfigureTlsClient(&tls_->conf);
  // A missing trust configuration is reported as bad input data and takes the same path as a setup
  // failure.
  r = tls_->trust ? mbedtls_ssl_setup(&tls_->ssl, &tls_->conf) : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (r == 0) {
    mbedtls_ssl_conf_rng(&tls_->conf, mbedtls_ctr_drbg_random, &tls_->drbg);
    // An empty hostname_ checks the certificate against the host the chain connected to.
    std::string host = hostname_.empty() ? peer_host() : hostname_;
    r = SetTlsPeerName(&tls_->ssl, host, &tls_->peer_address);
  }
  if (r != 0) {
    printf(" failed\n  ! ssl_init failed, error:%d, message:%s\n\n", r, error_polarssl_string(r));
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "ssl_init failed with%s", error_polarssl_string(r));
    last_error_ = r;
    return false;
  }
  // `this` is the context both callbacks receive. No receive-with-timeout callback is given, so
  // net_recv_ does its own waiting.
  mbedtls_ssl_set_bio(&tls_->ssl, this, net_send_, net_recv_, nullptr);

  handshake_state_ = 0;
  printf("  . Performing the SSL/TLS handshake...");
  for (;;) {
    r = mbedtls_ssl_handshake(&tls_->ssl);
    // Recorded after every step so net_recv_ can tell when the handshake is over and stop applying
    // the handshake time-out.
    handshake_state_ = tls_->ssl.state;
    if (r == 0) break;
    // WANT_READ and WANT_WRITE only mean the step must run again; any other answer ends the
    // handshake.
    if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
      printf(" failed\n  ! ssl_handshake failed, error:%d, message:%s\n\n", r, error_polarssl_string(r));
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "ssl_handshake failed with%s", error_polarssl_string(r));
      // Non-empty when certificate verification caused the failure, and its reason is logged with
      // the host that was checked.
      std::string why = TlsVerifyFailure(&tls_->ssl);
      if (!why.empty()) {
        flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[ssl_stream] certificate of %s refused: %s",
                                    hostname_.empty() ? peer_host().c_str() : hostname_.c_str(), why.c_str());
      }
      last_error_ = r;
      return false;
    }
    printf("  . ssl_handshake failed, error:%d, message:%s\n", r, error_polarssl_string(r));
  }
  printf(" ok\n");
  printf("  . Verifying peer X.509 certificate...");
  printf(" ok\n");
  connected_ = true;
  return true;
}

int ssl_stream::net_recv_(void* context, unsigned char* buffer, size_t length) {
  ssl_stream* self = static_cast<ssl_stream*>(context);
  int fd = self->fd();
  // Each receive of the handshake is bounded by the handshake time-out, and
  // every receive by the chain's deadline: a peer trickling its records byte
  // by byte never lets one receive time out.
  bool handshaking = self->handshake_state_ != MBEDTLS_SSL_HANDSHAKE_OVER;
  if (self->deadline_passed()) return MBEDTLS_ERR_SSL_TIMEOUT;
  // With no deadline and the handshake over, recv blocks for as long as the socket does.
  if (handshaking || self->deadline() != 0) {
    int ready = readable(fd, self->wait_ms(handshaking ? self->handshake_timeout_ms_ : -1));
    if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
    if (ready < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  }
  ssize_t r = ::recv(fd, buffer, length, 0);
  if (r >= 0) return static_cast<int>(r);
  int e = errno;
  // A would-block answer counts as a retry only on a non-blocking descriptor. On a blocking one,
  // where a receive time-out produces it, it is a failure.
  if (e == EAGAIN || e == EWOULDBLOCK) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) return MBEDTLS_ERR_SSL_WANT_READ;
  }
  printf("failed to net recv, errno: %d", e);
  if (e == EPIPE || e == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  if (e == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

int ssl_stream::net_send_(void* context, const unsigned char* data, size_t length) {
  ssl_stream* self = static_cast<ssl_stream*>(context);
  int flags = MSG_NOSIGNAL;
  if (self->deadline_passed()) return MBEDTLS_ERR_SSL_TIMEOUT;
  if (self->deadline() != 0) {
    // Without blocking: a peer that stops reading cannot hold the call past
    // its deadline inside send().
    int ready = writeable(self->fd(), self->wait_ms(-1));
    if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
    if (ready < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    // Writability was just seen, so a send that would still block returns at once as WANT_WRITE.
    flags |= MSG_DONTWAIT;
  }
  ssize_t r = ::send(self->fd(), data, length, flags);
  if (r >= 0) return static_cast<int>(r);
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (e == EPIPE || e == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int ssl_stream::read(void* buffer, int length) {
  if (!tls_ || !connected_) return -1;
  // The engine's answers pass through: zero and positive counts are returned as they are, and any
  // negative answer becomes -1.
  int r = mbedtls_ssl_read(&tls_->ssl, static_cast<unsigned char*>(buffer), static_cast<size_t>(length));
  if (r < 0) {
    printf("[ssl_stream]ssl_read error: %s(%d)\r\n", error_polarssl_string(r), r);
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[ssl_stream]ssl_read error: %s(%d)\r\n", error_polarssl_string(r), r);
    return -1;
  }
  return r;
}

int ssl_stream::write(const void* data, int length) {
  if (!tls_ || !connected_) return -1;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int sent = 0;
  while (sent < length) {
    int r = mbedtls_ssl_write(&tls_->ssl, p + sent, static_cast<size_t>(length - sent));
    // Retried at once without waiting; net_send_ bounds each attempt by the deadline.
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (r <= 0) {
      printf("[ssl_stream]ssl_write error: %s(%d)\r\n", error_polarssl_string(r), r);
      flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[ssl_stream]ssl_write error: %s(%d)\r\n", error_polarssl_string(r),
                                  r);
      return -1;
    }
    sent += r;
  }
  return length;
}

}  // namespace velk
