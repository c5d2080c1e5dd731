// Fuzz target for the message bodies the logon server sends: the login
// response (0x10021) and, on the on-line channel, the logon answer
// (0x10016), the name and description (0x40024) and the logoff (0x10022).
// The first byte picks where the bytes after the second arrive, in pieces
// whose sizes the second byte seeds:
//   even: the logon connection from its start, so a login response and,
//         once it succeeded, the multiplex frames behind it, whose first
//         tunnel is the on-line channel the owner opens;
//   odd:  an on-line channel directly.
// Whatever comes in, the values handed to the owner come from the bytes
// that arrived, the owner hears of a logon at most once and of the end of
// the connection exactly once, and nothing is left behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/stream/stream_decorator.h"
#include "session/logon/logon_handler.h"
#include "session/logon/online_handler.h"
#include "support/fake_logon_owner.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::FakeLogonOwner;
using quorv::test::ScriptedStream;

void FeedInPieces(ScriptedStream& stream, const std::string& bytes, uint32_t seed) {
  for (size_t at = 0; at < bytes.size() && !stream.IsClosed();) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 97;
    if (piece > bytes.size() - at) piece = bytes.size() - at;
    stream.Feed(bytes.substr(at, piece));
    at += piece;
  }
}

void CheckValue(FakeLogonOwner& owner, const FakeLogonOwner::Value& value, size_t input) {
  if (owner.Get(value).text.size() > input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool logon = data[0] % 2 == 0;
  const uint32_t seed = data[1] * 2654435761u + 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  FakeLogonOwner owner;
  owner.open_online = true;
  {
    CRefObj<ScriptedStream> stream(new ScriptedStream(IBaseStream::connecting, false));
    if (logon) {
      CRefObj<CLogonHandler> handler(
          CLogonHandler::Decorate(stream.get(), &owner, 0, "logon.example:443", "alice", "s3cret", "", "", true));
      stream->Connect();
      FeedInPieces(*stream, bytes, seed);
      stream->Disconnect(0);
      if (owner.CountOf("logon") > 1 || owner.CountOf("disconnect") != 1) std::abort();
      CheckValue(owner, owner.host_id, 10);
      CheckValue(owner, owner.vpn_server, bytes.size());
      CheckValue(owner, owner.p2p_server_address, bytes.size());
      CheckValue(owner, owner.p2p_sid, bytes.size());
    } else {
      CRefObj<COnlineHandler> handler(COnlineHandler::Decorate(stream.get(), &owner, nullptr, true));
      stream->Connect();
      FeedInPieces(*stream, bytes, seed);
      stream->Disconnect(0);
    }
  }
  if (owner.CountOf("online") > 1 + static_cast<int>(bytes.size() / 32)) std::abort();
  owner.Drop();
  return 0;
}
