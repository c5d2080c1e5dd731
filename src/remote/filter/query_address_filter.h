// QueryAddressFilter: recognises a controller's address query, an HTTP
// request whose target starts with "query_remote_address", and starts the
// endpoint's P2P server logon that answers it on the same stream later.
// Built per accepted stream by the classification; runs on that stream's
// thread.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/stream/stream.h"
#include "remote/filter/http_filter.h"

class CRemtCtrlClient;

class QueryAddressFilter : public IHttpFilter, public CReference {
public:
  // `stream` and `endpoint` outlive the filter (the classification that owns
  // it lives as the stream's handler; the endpoint outlives every stream).
  QueryAddressFilter(IBaseStream &stream, CRemtCtrlClient *endpoint);

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  // Not a query: the next filter's answer (false without one). A query:
  // true, whatever the logon does; when no logon could start, the stream is
  // closed once what was written to it has gone out, so no peer waits for an
  // answer that never comes.
  bool FilterRequest(const std::string &target) override;
  void AddFilter(IHttpFilter *next) override { m_next = next; }

  // The mode of a query target ("query_remote_address?p2pmode=1" gives 1;
  // no value, or the bare name, gives 0).
  static unsigned int QueryMode(const std::string &target);

private:
  IHttpFilter *m_next = nullptr; // not counted
  CRemtCtrlClient *m_endpoint;
  IBaseStream &m_stream;
};
