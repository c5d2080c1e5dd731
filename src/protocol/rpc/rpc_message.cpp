/*
 * Provides the JSON text forms of the RPC envelope. styled_text writes any value in jsoncpp's
 * styled form, and parse_json reads text through one shared reader builder. The archivers map an
 * envelope to and from a JSON object with "type", "channel" and "body". http_text URL-encodes that
 * object and puts it under an HTTP request or response head with a Content-Length; this is the
 * text the message handlers write and parse.
 */
#include "protocol/rpc/rpc_message.h"

#include <memory>

#include "core/codec/url_code.h"
#include "protocol/rpc/rpc_exception.h"
#include "protocol/wire_constants.h"

namespace rpc {
namespace protocol {

std::string styled_text(const Json::Value& value) {
  Json::StyledWriter writer;
  // A fresh writer for each call lets any thread use the function without shared state.
  return writer.write(value);
}

bool parse_json(const std::string& text, Json::Value& out) {
  // The builder is only read after its construction, so one instance serves
  // every thread; never destroyed, since the RPC server's threads run on
  // while the process ends.
  static const Json::CharReaderBuilder* builder = new Json::CharReaderBuilder;
  // Each call makes its own reader from the shared builder, since a reader holds parse state.
  std::unique_ptr<Json::CharReader> reader(builder->newCharReader());
  std::string errors;
  // Cleared first, so `out` holds only what this text produced.
  out = Json::Value();
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    return false;  // nesting beyond the reader's stack limit
  }
}

void serializer::to_string(std::string& out) const { out = styled_text(*this); }

bool serializer::from_string(const std::string& text) { return parse_json(text, *this); }

std::string http_text(const message__& message, const std::string& host) {
  std::string envelope;
  json_oarchiver(envelope) << message;
  // Content-Length must count the encoded bytes, because the encoded form is what is sent.
  std::string body = url_encode(envelope);
  std::string text;
  // The reserve is only a size hint; a longer head still fits through normal growth.
  text.reserve(body.size() + 160);
  // Only the envelope type decides the framing: a reply goes out under a response head, and
  // everything else goes under a request line naming `host`.
  if (message.type == quorv::kRpcTypeReply) {
    text += quorv::kRpcResponseHead;
  } else {
    text += quorv::kRpcRequestLine;
    text += "Host: ";
    text += host;
    text += "\r\n";
    text += quorv::kRpcRequestContentType;
  }
  text += "Content-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text += body;
  return text;
}

}  // namespace protocol

json_iarchiver::json_iarchiver(const std::string& text) {
  // Parsing in the constructor lets operator>> work on a value already read from text.
  if (!protocol::parse_json(text, *this)) throw exception("serialize error");
}

json_iarchiver& json_iarchiver::operator>>(protocol::message__& message) {
  const Json::Value& self = *this;
  // A non-object would make the member lookups below throw, so it is reported as a serialize error
  // first.
  if (!self.isObject()) throw exception("serialize error");
  message.type = self["type"].asInt();
  message.channel = self["channel"].asInt();
  message.body = self["body"].asString();
  return *this;
}

json_oarchiver& json_oarchiver::operator<<(const protocol::message__& message) {
  Json::Value value(Json::objectValue);
  value["type"] = message.type;
  value["channel"] = message.channel;
  value["body"] = message.body;
  // m_out is overwritten, not appended to, so after several << calls it holds only the last
  // envelope.
  m_out = protocol::styled_text(value);
  return *this;
}

}  // namespace rpc
