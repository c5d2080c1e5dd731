// Web-API requests that read their answer differently from CBaseHttpCallImpl:
//   CDownloadConfigImpl       a <config> document of module configurations
//   CJsonBaseHttpCallImpl     any text, kept as it came
//   CNothingBaseHttpCallImpl  any text, ignored
//   CCheckAuthImpl            the plain text "success"
// Threading: as CBaseHttpCallImpl.
#pragma once

#include <string>

#include "session/webapi/base_http_call.h"

class CDownloadConfigImpl : public CBaseHttpCallImpl {
 public:
  using CBaseHttpCallImpl::CBaseHttpCallImpl;
  using CBaseHttpCallImpl::Response;
  // A root named config (any letter case): each child element's name maps to
  // the whole answer text; true with at least one child. A root named
  // response (any case) is read for its code and message and fails even with
  // code 0. Tells the events.
  bool Response(int status, const std::string& text) override;
};

class CJsonBaseHttpCallImpl : public CBaseHttpCallImpl {
 public:
  using CBaseHttpCallImpl::CBaseHttpCallImpl;
  using CBaseHttpCallImpl::Response;
  // Keeps the text; code 0, message "success"; the operated event hears 0.
  bool Response(int status, const std::string& text) override;
  const std::string& json_answer() const { return m_json; }

 private:
  std::string m_json;
};

class CNothingBaseHttpCallImpl : public CBaseHttpCallImpl {
 public:
  using CBaseHttpCallImpl::CBaseHttpCallImpl;
  using CBaseHttpCallImpl::Response;
  // True; the operated event hears 0; code and message stay as they were.
  bool Response(int status, const std::string& text) override;
};

class CCheckAuthImpl : public CBaseHttpCallImpl {
 public:
  using CBaseHttpCallImpl::CBaseHttpCallImpl;
  using CBaseHttpCallImpl::Response;
  // True (code 0, message "success") when the text is exactly "success".
  // The operated event hears 0 or -1.
  bool Response(int status, const std::string& text) override;
};
