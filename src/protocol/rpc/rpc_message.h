// The JSON RPC envelope and what both halves build it with: the envelope
// record, the JSON object values of requests, responses and events, the
// styled writer and parser (serializer, json_iarchiver, json_oarchiver) and
// the HTTP framing of an envelope.
// Plain values and free functions: any thread, one object per thread at a
// time.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace rpc {
namespace protocol {

// The record both sides exchange. On the wire: the styled JSON object with
// "body", "channel" and "type", URL-encoded as the content of an HTTP message.
struct message__ {
  int32_t type = 0;
  int32_t channel = 0;
  std::string body;
};

// A call's body as the service sees it ({"action": id, "parameters": ...}).
class request : public Json::Value {
 public:
  using Json::Value::Value;
  using Json::Value::operator=;
  request() = default;
  void set_action(int action) { (*this)["action"] = action; }
};

// What a service answers: "result_code" and its own result members.
class response : public Json::Value {
 public:
  using Json::Value::Value;
  using Json::Value::operator=;
  response() = default;
  void put_result_code(int code) { (*this)["result_code"] = code; }
};

// A pushed event's body.
class event : public Json::Value {
 public:
  using Json::Value::Value;
  using Json::Value::operator=;
  event() = default;
  void set_action(int action) { (*this)["action"] = action; }
};

// A JSON value that reads and writes its text.
class serializer : public Json::Value {
 public:
  using Json::Value::Value;
  using Json::Value::operator=;
  serializer() = default;
  // The styled form (members in name order, three-space indentation, a final
  // line feed).
  void to_string(std::string& out) const;
  // Parses `text` into this value; false when it is not JSON (the value then
  // holds what was read before the error).
  bool from_string(const std::string& text);
};

// The styled form of any value.
std::string styled_text(const Json::Value& value);
// Parses `text` into `out`; false when it is not JSON (`out` then holds what
// was read before the error, null for an empty text).
bool parse_json(const std::string& text, Json::Value& out);

// The HTTP text of one envelope: response framing for type 1, request framing
// (with `host` in the "Host: " line) for every other type; the content is the
// URL-encoded styled envelope.
std::string http_text(const message__& message, const std::string& host);

}  // namespace protocol

// Reads an envelope from its text.
class json_iarchiver : public Json::Value {
 public:
  // Throws rpc::exception "serialize error" when `text` is not JSON.
  explicit json_iarchiver(const std::string& text);
  // "type" and "channel" as integers, "body" as text; a missing member reads
  // as 0 or the empty text. A value that is not an object throws
  // rpc::exception "serialize error"; a member of the wrong JSON type throws
  // jsoncpp's std::exception naming the fault.
  json_iarchiver& operator>>(protocol::message__& message);
};

// Writes an envelope's styled JSON into the text it was given.
class json_oarchiver {
 public:
  explicit json_oarchiver(std::string& out) : m_out(out) {}
  json_oarchiver& operator<<(const protocol::message__& message);

 private:
  std::string& m_out;  // the caller's text; outlives this archiver
};

}  // namespace rpc
