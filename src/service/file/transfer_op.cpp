/*
 * Base of a transfer that records its ids, path and parser, closes its descriptor and reports
 * failures through the parser.
 */
#include "service/file/transfer_op.h"

#include <unistd.h>

#include "service/file/file_msg_parser.h"
#include "service/wire_constants.h"

namespace quorv {

// The qualified call closes the descriptor with the base Cancel.
TransferOp::~TransferOp() { TransferOp::Cancel(); }

void TransferOp::Init(uint32_t peer_id, uint32_t transfer_id, std::string path, FileMsgParser* parser) {
  m_peerId = peer_id;
  m_transferId = transfer_id;
  m_path = std::move(path);
  m_parser = parser;
}

void TransferOp::Cancel() {
  if (m_fd >= 0) ::close(m_fd);
  // Reset so a later Cancel or the destructor does not close the descriptor again.
  m_fd = -1;
}

void TransferOp::Fail(int error) {
  m_parser->_sendRespond(m_peerId, m_transferId, kFileResultFailed, static_cast<uint32_t>(error));
}

}  // namespace quorv
