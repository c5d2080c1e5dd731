// The host's side of the file-plugin tests: a TCP listener on 127.0.0.1 whose
// every accepted connection becomes a plugin stream that hands its bytes to
// the plugin as they arrive (velk::CRawHttpStream), served by a FileMsgParser
// on a thread of its own, as the plugin manager serves a "file" stream.
// Threading: the reactor's thread accepts and starts the parser threads; the
// test's thread waits and stops. Everything is joined by the destructor.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/raw_http_stream.h"
#include "service/file/file_msg_parser.h"
#include "support/wait_until.h"

namespace quorv::test {

class FileHost : public CSockAcceptor {
 public:
  explicit FileHost(FileParserOptions options) : m_options(std::move(options)) {}
  ~FileHost() override {
    Stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (auto& stream : m_streams) stream->Disconnect(0);
      threads.swap(m_threads);
    }
    for (auto& thread : threads) thread.join();
    m_reactor.Stop();
    m_streams.clear();
  }

  bool Listen() { return m_reactor.Run(1) && StartListen("127.0.0.1", 0, &m_reactor); }

  bool OnAccept(CRefObj<CSockStream> stream) override {
    CRefObj<velk::CRawHttpStream> plugin(StreamDecorator<velk::CRawHttpStream>(stream.get()));
    CSockAcceptor::OnAccept(stream);  // client_connect: the plugin stream opens
    CRefObj<FileMsgParser> parser(new FileMsgParser(plugin.get(), m_options));
    std::lock_guard<std::mutex> hold(m_lock);
    m_streams.push_back(stream);
    ++m_running;
    m_threads.emplace_back([this, parser] {
      parser->MsgLoop();
      --m_running;
    });
    return true;
  }

  // Waits until every parser's loop has ended (its connection closed).
  bool WaitIdle(int timeout_ms = 20000) {
    return wait_until([this] { return m_running.load() == 0; }, timeout_ms);
  }

 private:
  const FileParserOptions m_options;
  std::atomic<int> m_running{0};
  std::mutex m_lock;  // guards m_streams and m_threads
  std::vector<CRefObj<CSockStream>> m_streams;
  std::vector<std::thread> m_threads;
  CReactor m_reactor;  // declared last: stopped first by its own destructor as well
};

}  // namespace quorv::test
