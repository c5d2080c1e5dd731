// rpc::exception: the failure both halves of the JSON RPC framework throw. It
// is always thrown by value, so callers that catch std::exception (or use a
// catch-all) see every failure of a call.
// A plain value: safe to copy to and read on any thread.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace rpc {

class exception : public std::exception {
 public:
  explicit exception(std::string text) : m_text(std::move(text)) {}
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

}  // namespace rpc
