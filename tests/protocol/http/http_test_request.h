// Request objects for the HTTP client engine tests, a callback that keeps
// what it was told, and small helpers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "protocol/http/http_object.h"
#include "support/hex.h"

namespace quorv::test {

// Each object keeps its own copies of the url, data and ip strings, so the c_str pointers its
// getters hand out stay valid for as long as the object lives; AddRef and Release pass straight to
// CReference.
class TestRequest : public http::ihttp_object, public CReference {
 public:
  explicit TestRequest(std::string url, std::string data = "", http::call_method method = http::GET,
                       std::string ip = "")
      : url_(std::move(url)), data_(std::move(data)), method_(method), ip_(std::move(ip)) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  const char* url() override { return url_.c_str(); }
  const char* data() override { return data_.c_str(); }
  http::call_method method() override { return method_; }
  // An empty ip is reported as nullptr rather than as an empty string.
  const char* ip() override { return ip_.empty() ? nullptr : ip_.c_str(); }

 private:
  std::string url_;
  std::string data_;
  http::call_method method_;
  std::string ip_;
};

// The same pattern as TestRequest, with a file path in place of the method and ip.
class TestFileRequest : public http::ihttp_file, public CReference {
 public:
  TestFileRequest(std::string url, std::string data, std::string file)
      : url_(std::move(url)), data_(std::move(data)), file_(std::move(file)) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  const char* url() override { return url_.c_str(); }
  const char* data() override { return data_.c_str(); }
  const char* file_path() override { return file_.c_str(); }

 private:
  std::string url_;
  std::string data_;
  std::string file_;
};

// Records the outcome; wait() blocks (bounded) until it came.
class TestCallback : public http::iasync_callback {
 public:
  // Status, content and count are written under one lock, so wait() and the getters on another
  // thread never see a half-written outcome; notify_all wakes every waiter.
  void on_completed(int status, const std::string& content) override {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    content_ = content;
    ++calls_;
    done_.notify_all();
  }
  // Answers true once on_completed has run at least once, false if timeout_ms passes first; the
  // predicate also covers a completion that arrived before wait began and any spurious wakeup.
  bool wait(int timeout_ms = 20000) {
    std::unique_lock<std::mutex> hold(lock_);
    return done_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return calls_ > 0; });
  }
  int status() {
    std::lock_guard<std::mutex> hold(lock_);
    return status_;
  }
  std::string content() {
    std::lock_guard<std::mutex> hold(lock_);
    return content_;
  }
  // Every on_completed raises the count, so a test can tell one completion from a repeated one.
  int calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  // Until on_completed runs, status() answers this initial value rather than 0.
  int status_ = 12345;
  std::string content_;
  int calls_ = 0;
};

// The code an engine call threw, or 0 with the content in *content.
template <class F>
int CallCode(F&& f, std::string* content = nullptr) {
  // Only an int thrown by f is caught, and other exceptions pass through; *content is written only
  // when f returns normally.
  try {
    std::string c = f();
    if (content != nullptr) *content = c;
    return 0;
  } catch (int code) {
    return code;
  }
}

}  // namespace quorv::test
