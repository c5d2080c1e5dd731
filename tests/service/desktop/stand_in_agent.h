// A stand-in screen agent served in-process on a temporary socket: one head
// of a given size, SELECT_SCREEN and INPUT answered empty, and every GET_FRAME
// answered with the same bytes of the test's choosing (a 2-byte answer: the
// head changed size, select again), or, for a number of them, by the test
// itself (a hostile agent's reply). It counts the connections and the
// requests of each kind, so a test sees how often the service's sender asked.
// Threading: the accept loop runs on a thread of its own, each connection on
// its own (CIpcServer); the counters are atomic and may be read from any
// thread, and AnswerNextFrames may be called from any thread.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "protocol/ipc/ipc_records.h"
#include "protocol/ipc/ipc_server.h"
#include "protocol/wire_constants.h"
#include "service/desktop/screen_agent_records.h"

namespace quorv::test {

class StandInAgent : public CIpcServer {
 public:
  struct Counts {
    std::atomic<int> connections{0};
    std::atomic<int> enums{0};
    std::atomic<int> params{0};
    std::atomic<int> selects{0};
    std::atomic<int> frames{0};
    std::atomic<int> inputs{0};
  };

  StandInAgent(const std::string& path, std::string frame_reply, int width = 640, int height = 480)
      : frame_reply_(std::move(frame_reply)), width_(width), height_(height) {
    bound_ = create(path.c_str(), kIpcAgentMaxPayload);
    if (bound_) thread_ = std::thread([this] { loop(); });
  }
  ~StandInAgent() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  bool bound() const { return bound_; }
  const Counts& counts() const { return counts_; }

  // Writes a reply to GET_FRAME on the connection's socket, whatever it
  // likes; it shuts the socket down to end the connection.
  using FrameAnswer = std::function<void(CZKSocket&)>;
  // The next `count` GET_FRAMEs, on whichever connection, are answered by
  // `answer` on the connection's thread; the ones after them as before.
  void AnswerNextFrames(int count, FrameAnswer answer) {
    std::lock_guard<std::mutex> hold(lock_);
    answers_left_ = count;
    answer_ = std::move(answer);
  }

 protected:
  std::unique_ptr<IPacketParser> on_connected() override {
    ++counts_.connections;
    return std::make_unique<Parser>(*this);
  }

 private:
  class Parser : public IPacketParser {
   public:
    explicit Parser(StandInAgent& agent) : agent_(agent) {}
    bool process_data(CZKSocket& socket, session_ipc_header& header, char*) override {
      const std::string command = ipc_command(header);
      std::string reply;
      if (command == kIpcEnumScreen) {
        ++agent_.counts_.enums;
        reply = std::string(1, '\1');
      } else if (command == kIpcGetScreenParam) {
        ++agent_.counts_.params;
        SCREEN_RECORD record{};
        std::strcpy(record.name, kScreenRecordName);
        record.right = agent_.width_;
        record.bottom = agent_.height_;
        record.bits_pixel = kScreenBitsPerPixel;
        reply.assign(reinterpret_cast<const char*>(&record), sizeof(record));
      } else if (command == kIpcSelectScreen) {
        ++agent_.counts_.selects;
      } else if (command == kIpcGetFrame) {
        ++agent_.counts_.frames;
        if (const FrameAnswer answer = agent_.TakeFrameAnswer()) {
          answer(socket);
          return true;
        }
        reply = agent_.frame_reply_;
      } else if (command == kIpcInput) {
        ++agent_.counts_.inputs;
      } else {
        return false;
      }
      session_ipc_header answer;
      return ipc_fill_header(answer, kIpcDirectionReply, command.c_str(), static_cast<uint32_t>(reply.size())) &&
             send_packet(socket, answer, reply.empty() ? nullptr : &reply[0]);
    }

   private:
    StandInAgent& agent_;
  };

  // The test's answer for this GET_FRAME; empty when it is the usual one.
  FrameAnswer TakeFrameAnswer() {
    std::lock_guard<std::mutex> hold(lock_);
    if (answers_left_ == 0) return nullptr;
    --answers_left_;
    return answer_;
  }

  const std::string frame_reply_;
  const int width_, height_;
  Counts counts_;
  std::mutex lock_;  // guards answers_left_ and answer_
  int answers_left_ = 0;
  FrameAnswer answer_;
  bool bound_ = false;
  std::thread thread_;
};

}  // namespace quorv::test
