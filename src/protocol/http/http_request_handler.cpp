/*
 * Writes the request text of an ordinary form call. decorate copies host, path, method, data and
 * cookie into a new handler, and generate_request builds the head and any body into request_
 * before returning it as a buffer.
 */
#include "protocol/http/http_request_handler.h"

#include "core/buffer/mem_alloctor.h"
#include "protocol/wire_constants.h"

namespace http {

std::unique_ptr<http_handler> http_handler::decorate(ihttp_object*, const std::string& host, const std::string& path,
                                                     call_method method, const std::string& data,
                                                     const std::string& cookie) {
  if (host.empty()) return nullptr;
  std::unique_ptr<http_handler> handler(new http_handler);
  handler->host_ = host;
  handler->path_ = path.empty() ? "/" : path;
  handler->method_ = method;
  handler->data_ = data;
  handler->cookie_ = cookie;
  return handler;
}

CRefObj<IBuffer> http_handler::generate_request() {
  bool post = method_ == POST;
  std::string& r = request_;
  if (post) {
    r = "POST " + path_;
  } else {
    r = "GET " + path_;
    // A GET carries the data text unchanged after '?', so it must already be in query form; with
    // empty data no '?' is written.
    if (!data_.empty()) r += "?" + data_;
  }
  r += " HTTP/1.1\r\n";
  r += "Accept: */*\r\n";
  r += "Host: " + host_ + "\r\n";
  r += std::string("User-Agent: ") + quorv::kHttpUserAgent + "\r\n";
  r += std::string("Content-Type: ") + quorv::kHttpFormContentType + "\r\n";
  // Only a POST gets Content-Length, equal to the size of the data that is appended after the
  // blank line.
  if (post) r += "Content-Length: " + std::to_string(data_.size()) + "\r\n";
  if (!cookie_.empty()) r += "Cookie: " + cookie_ + "\r\n";
  r += "\r\n";
  if (post) r += data_;
  return cpy2buf(r.data(), static_cast<unsigned long>(r.size()));
}

}  // namespace http
