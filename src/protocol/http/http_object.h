// The request objects of the HTTP client engine: ihttp_object (what every
// web-API request implements), its variants ihttp_object2 and ihttp_file, the
// run-time addressed IDynamicServerObject, the redirect object refer_object
// and the outcome receiver iasync_callback.
// Threading: a request object is used by one call at a time; its reference
// count may be changed from any thread.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/proxy/proxy_info.h"
#include "core/socket/velk_stream.h"

namespace http {

// 1 is POST; every other value is sent as GET.
enum call_method { GET = 0, POST = 1 };

class ihttp_object : public virtual IReference {
 public:
  ~ihttp_object() override = default;
  long AddRef() override = 0;
  long Release() override = 0;
  // scheme "://" host [":" port] path
  virtual const char* url() = 0;
  // The parameter text: for GET appended to the path after "?", for POST the body.
  virtual const char* data() = 0;
  virtual call_method method() { return GET; }
  virtual const char* file_content_type() { return ""; }
  // A dotted IPv4 address to connect to instead of the URL's host; null: none.
  virtual const char* ip() { return nullptr; }
  virtual const char* content() const { return content_.c_str(); }
  virtual void set_content(const char* text) { content_ = text != nullptr ? text : ""; }
  virtual PROXY_INFO proxy() { return PROXY_INFO(); }
  virtual void set_stream(CRefObj<velk::istream> stream) { stream_ = stream; }
  virtual CRefObj<velk::istream> get_stream() { return stream_; }

 private:
  std::string content_;
  CRefObj<velk::istream> stream_;
};

// A request that receives its outcome instead of returning and throwing.
class ihttp_object2 : public ihttp_object {
 public:
  virtual void on_content(const std::string& content) = 0;
  virtual void on_message(const char* text) = 0;
  virtual void on_code(int code) = 0;
};

// A request that uploads one file with its parameters (multipart/form-data).
class ihttp_file : public ihttp_object {
 public:
  // Path of the file to upload; empty: no file part.
  virtual const char* file_path() = 0;
};

// A request whose address is set at run time.
class IDynamicServerObject : public virtual ihttp_object, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  const char* url() override { return dynamic_url(); }
  call_method method() override { return method_; }

  virtual void set_uri_info(const char* scheme, const char* server, const char* path);
  virtual void set_domain_server(const char* server);
  // scheme "://" server path; kept in the object until the next call.
  virtual const char* dynamic_url();
  virtual void set_method(call_method method) { method_ = method; }

 private:
  std::string url_;
  std::string server_;
  std::string path_;
  std::string scheme_;
  call_method method_ = GET;
};

// The request of a followed redirect: a GET of a URL with a parameter text.
class refer_object : public ihttp_object, public CReference {
 public:
  refer_object(const std::string& url, const std::string& data) : url_(url), data_(data) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  const char* url() override { return url_.c_str(); }
  const char* data() override { return data_.c_str(); }

 private:
  std::string url_;
  std::string data_;
};

// Receives the outcome of an asynchronous call: status 0 with the content, or
// the error code (a negative engine code or an HTTP status) with an empty content.
class iasync_callback {
 public:
  virtual void on_completed(int status, const std::string& content) = 0;
  virtual ~iasync_callback() = default;
};

}  // namespace http
