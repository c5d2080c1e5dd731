// Outside wire clients of the VPN RPC service: the Python probe of the RPC
// ports (tests/protocol/rpc/rpc_http_probe.py) and curl, each given the JSON
// envelope of a call; events read from the probe's "events" mode.
// Header-only; one test thread uses an object.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/codec/url_code.h"
#include "protocol/rpc/rpc_message.h"
#include "support/child_process.h"

namespace quorv::test {

inline Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(rpc::protocol::parse_json(text, v)) << text;
  return v;
}

// The envelope of a call: `body` as the envelope's body text.
inline std::string envelope(int type, int channel, const Json::Value& body) {
  rpc::protocol::message__ m;
  m.type = type;
  m.channel = channel;
  m.body = body.isNull() ? std::string() : body.toStyledString();
  std::string text;
  rpc::json_oarchiver(text) << m;
  return text;
}

// The body of an action call.
inline Json::Value action_body(int action, const Json::Value& parameters) {
  Json::Value body(Json::objectValue);
  body["action"] = action;
  if (!parameters.isNull()) body["parameters"] = parameters;
  return body;
}

inline std::vector<std::string> probe_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORV_PYTHON, "-u",
                                std::string(QUORV_SOURCE_DIR) + "/tests/protocol/rpc/rpc_http_probe.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The body of a reply's envelope (its content, URL-decoded).
inline Json::Value reply_body(const std::string& envelope_text) {
  rpc::protocol::message__ m;
  rpc::json_iarchiver(envelope_text) >> m;
  return parse(m.body);
}

// The body of each "REPLY <status> <content as a JSON string>" line.
inline std::vector<Json::Value> reply_bodies(const std::string& output) {
  std::vector<Json::Value> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("REPLY ", 0) != 0) continue;
    std::string content = line.substr(line.find(' ', 6) + 1);
    out.push_back(reply_body(parse(content).asString()));
  }
  return out;
}

// One action called with curl, the envelope sent with --data-urlencode as a
// form body; the reply's body, or null when curl got none.
inline Json::Value curl_action(int port, int action, const Json::Value& parameters) {
  ChildProcess curl({"curl", "-s", "--max-time", "40", "--data-urlencode",
                     "=" + envelope(0, 0, action_body(action, parameters)),
                     "http://127.0.0.1:" + std::to_string(port) + "/rpccall"});
  const std::string content = curl.read_all(60000);
  if (content.empty()) return Json::Value();
  return reply_body(url_decode(content));
}

// The probe subscribed to the service's events: each event as
// {"id": n, "parameters": body}, in order.
class EventProbe {
 public:
  EventProbe(int request_port, int event_port, int count = 1000)
      : child_(probe_argv({"events", std::to_string(request_port), std::to_string(event_port),
                           std::to_string(count)})) {
    ready_ = !child_.wait_for("COOKIE ", 60000).empty();
  }
  bool ready() const { return ready_; }

  // The next event (null after `timeout_ms` without one).
  Json::Value Next(int timeout_ms = 30000) {
    std::string text = child_.wait_for("EVENT ", timeout_ms);
    if (text.empty()) return Json::Value();
    Json::Value event = parse(parse(text).asString());
    seen_.push_back(event);
    return event;
  }
  // The next event of `id`, passing over others (kept in seen()).
  Json::Value NextOf(int id, int timeout_ms = 30000) {
    for (;;) {
      Json::Value event = Next(timeout_ms);
      if (event.isNull() || event["id"].asInt() == id) return event;
    }
  }
  // Every event read so far.
  const std::vector<Json::Value>& seen() const { return seen_; }
  // The last event of `id` read so far, or null.
  Json::Value Last(int id) const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if ((*it)["id"].asInt() == id) return *it;
    }
    return Json::Value();
  }
  int Count(int id) const {
    int n = 0;
    for (const Json::Value& e : seen_) n += e["id"].asInt() == id;
    return n;
  }

 private:
  ChildProcess child_;
  bool ready_ = false;
  std::vector<Json::Value> seen_;
};

}  // namespace quorv::test
