/*
 * Runs a web-API request object synchronously. RunHttpCall checks its inputs, loads the
 * parameters, address and method into the object and blocks in http::call, then either records the
 * engine's failure or stores the raw answer and hands it to Response. DoCall2 and DoCall wrap this
 * around a fresh object and copy its results out.
 */
#include "session/webapi/http_call_runner.h"

#include "protocol/http/http_call.h"
#include "protocol/http/secret_redaction.h"

bool RunHttpCall(CBaseHttpCallImpl* object, const ParamTable& params, const char* scheme, const char* server,
                 const char* path, http::call_method method, int timeout_ms) {
  if (object == nullptr || scheme == nullptr || server == nullptr || path == nullptr) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[http] invalid params!\n");
    return false;
  }
  object->set_params(params);
  object->set_uri_info(scheme, server, path);
  object->set_method(method);
  std::string text;
  try {
    text = http::call(object, timeout_ms);
  } catch (int error) {
    const char* content = object->content();
    object->set_failure(error, error < 0 ? http::str_error(error) : (content != nullptr ? content : ""));
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[httpclient] connect %s failed, url %s, err:%d, message:%s!", server,
                                object->url(), error, RedactSecrets(object->message()).c_str());
    return false;
  }
  object->set_raw_answer(text);
  // Success needs both Response to accept the answer and the object's code to be 0.
  if (object->Response(0, text) && object->code() == 0) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[httpclient] call %s ok!", object->url());
    return true;
  }
  flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[httpclient] call %s failed! err: %d, message: %s.", object->url(),
                              object->code(), object->message().c_str());
  return false;
}

bool DoCall2(const char* params, const char* scheme, const char* server, const char* path, int& code,
             std::string& message, std::map<std::string, std::string>& datas, http::call_method method) {
  CRefObj<CBaseHttpCallImpl> object(new CBaseHttpCallImpl());
  bool ok = DoCallObject<CBaseHttpCallImpl>(object.get(), params, scheme, server, path, method);
  // Results are copied out even when the call failed or its inputs were refused.
  code = object->code();
  message = object->message();
  datas = object->datas();
  return ok;
}

bool DoCall(const char* params, const char* scheme, const char* server, const char* path, int& code,
            std::string& message, http::call_method method) {
  std::map<std::string, std::string> datas;
  return DoCall2(params, scheme, server, path, code, message, datas, method);
}
