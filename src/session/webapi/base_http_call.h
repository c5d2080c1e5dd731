// The generic web-API request: an HTTP request object (run by the engine in
// protocol/http_call.h) that carries form parameters and reads the XML answer
//
//   <response><code>0</code><message>..</message>
//     <datas><data name="key">value</data>...</datas></response>
//
// into a code, a message and a table of named values, then tells its events.
// Threading: an object serves one call at a time and keeps its results for
// the caller to read afterwards; its reference count may change on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "core/base/reference.h"
#include "protocol/http/http_object.h"
#include "session/webapi/http_call_events.h"
#include "session/webapi/web_params.h"

class TiXmlElement;

class CBaseHttpCallImpl : public http::IDynamicServerObject {
 public:
  CBaseHttpCallImpl();
  // Parameters from a form text "k=v&k=v" (separate_parameters).
  explicit CBaseHttpCallImpl(const std::string& params);
  ~CBaseHttpCallImpl() override;

  // The form text of the parameter table (generate_paramemters); kept in the
  // object until the next call.
  const char* data() override;

  // Reads an answer; true on success. `status` is not used. Tells the events.
  virtual bool Response(int status, const std::string& text);
  virtual bool Response(const std::string& text) { return Response(0, text); }

  // Replaces the parameter table.
  void set_params(const std::string& params);
  void set_params(const ParamTable& params) { m_params = params; }
  const ParamTable& params() const { return m_params; }

  // Null clears an event; the object holds a reference on each.
  void set_saveconfig_event(ISaveConfigEvent* event) { m_saveConfigEvent = event; }
  void set_operated_event(IOperatedEvent* event) { m_operatedEvent = event; }

  // Web-API code of the last answer (-1 before one), or the engine's error code.
  int code() const { return m_code; }
  const std::string& message() const { return m_message; }
  const std::map<std::string, std::string>& datas() const { return m_datas; }
  // Answer text of the last synchronous call.
  const std::string& raw_answer() const { return m_rawAnswer; }

  // The engine's failure of a synchronous call: its code and text.
  void set_failure(int code, const std::string& message) {
    m_code = code;
    m_message = message;
  }
  void set_raw_answer(const std::string& text) { m_rawAnswer = text; }

  // False when `name` is empty or not among the named values; otherwise reads
  // `out` from the value with formatted stream input (a text gets the first
  // blank-delimited word) and answers true.
  template <class T>
  bool get_value(const std::string& name, T& out) const {
    if (name.empty()) return false;
    auto it = m_datas.find(name);
    if (it == m_datas.end()) return false;
    std::istringstream in(it->second);
    in >> out;
    return true;
  }

 protected:
  // Calls the save-config event with (ok, datas) and the operated event with
  // 0 or -1, each when set.
  void NotifyEvents(bool ok);
  // Reads <message> and <code> under `root` as an answer does: message when
  // the element exists (its text, "unknown error" without text), code when
  // the element exists (its decimal value, -1 without text). False when there
  // is no <code>.
  bool ReadCodeAndMessage(const TiXmlElement* root);

  ParamTable m_params;
  std::string m_body;
  std::map<std::string, std::string> m_datas;
  std::string m_rawAnswer;
  std::string m_message;
  int32_t m_code;
  CRefObj<ISaveConfigEvent> m_saveConfigEvent;
  CRefObj<IOperatedEvent> m_operatedEvent;
};
