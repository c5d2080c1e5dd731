/*
 * Builds the text of a multipart/form-data POST upload. decorate copies the call's host, path and
 * data text, and the request's file path, into a new handler. generate_request turns each keyed
 * parameter into a form part and appends the file as the last part. It then puts the request head
 * in front, with a Content-Length equal to the body's size.
 */
#include "protocol/http/http_post_handler.h"

#include <stdio.h>
#include <strings.h>

#include <map>

#include "core/buffer/mem_alloctor.h"
#include "core/codec/separater.h"
#include "core/codec/url_code.h"
#include "protocol/wire_constants.h"

namespace http {

std::unique_ptr<post_handler> post_handler::decorate(ihttp_file* request, const std::string& host,
                                                     const std::string& path, call_method, const std::string& data,
                                                     const std::string& cookie) {
  if (host.empty()) return nullptr;
  std::unique_ptr<post_handler> handler(new post_handler);
  handler->host_ = host;
  handler->path_ = path.empty() ? "/" : path;
  handler->data_ = data;
  handler->cookie_ = cookie;
  // A null request, or one without a file path, leaves file_path_ empty, so generate_request adds
  // no file part.
  const char* file = request != nullptr ? request->file_path() : nullptr;
  handler->file_path_ = file != nullptr ? file : "";
  return handler;
}

void post_handler::get_file_data(const char* path, std::string& out) {
  if (path == nullptr) return;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return;
  char piece[1024];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, n);
  fclose(f);
}

CRefObj<IBuffer> post_handler::generate_request() {
  const std::string boundary = quorv::kHttpMultipartBoundary;
  // Parameters in key order; of equal keys the first one counts.
  std::map<std::string, std::string> params;
  separater_detail::split<char>(data_, '&', '=', false,
                                [&params](const std::string& k, const std::string& v, bool) { params.emplace(k, v); });

  std::string body;
  for (const auto& param : params) {
    const std::string& key = param.first;
    // A pair with no key, such as one from "=x", produces no form part.
    if (key.empty()) continue;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + key + "\"\r\n";
    // Only a parameter named TYPE, in any letter case, gets a Content-Type line; that line carries
    // the URL-decoded value, while the part's content keeps the raw value.
    if (strcasecmp(key.c_str(), "TYPE") == 0) body += "Content-Type: " + url_decode(param.second) + "\r\n";
    body += "\r\n" + param.second + "\r\n";
  }
  if (!file_path_.empty()) {
    // The file's own name, without the folders of either path convention.
    size_t slash = file_path_.find_last_of("/\\");
    std::string name = slash == std::string::npos ? file_path_ : file_path_.substr(slash + 1);
    body += "--" + boundary + "\r\n";
    body += std::string("Content-Disposition: form-data; name=\"") + quorv::kHttpMultipartFileField +
            "\"; filename=\"" + name + "\"\r\n\r\n";
    get_file_data(file_path_.c_str(), body);
    body += "\r\n--" + boundary + "--\r\n";
  }

  request_ = "POST " + path_ + " HTTP/1.1\r\n";
  request_ += "Accept: */*\r\n";
  request_ += "Host: " + host_ + "\r\n";
  // Content-Length counts every body byte, the file's included, so the head can only be written
  // once the body is complete.
  request_ += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request_ += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  request_ += "\r\n";
  request_ += body;
  return cpy2buf(request_.data(), static_cast<unsigned long>(request_.size()));
}

}  // namespace http
