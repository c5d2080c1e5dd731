// A library the service tests preload into quorvad (LD_PRELOAD) to hold one
// configuration save open while the process is told to stop. It is built
// for the tests only and never linked into a program.
//
// With QUORV_TEST_SAVE_HOLD naming a folder: once the test creates the file
// "hold" there, the next save's rename of its temporary file (a name that
// starts with '.') takes that file away, creates "held" and waits. It goes on
// when the stop signal's handler asks for a mutex the saving thread holds
// (the configuration file's lock), so a handler that waits for the save sees
// it finish, and a handler that does not wait ends the process with the
// temporary file still there. The wait is bounded (60 s) so that a test
// never hangs on it.
// Runs on whichever threads call the wrapped functions.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

using RenameFn = int (*)(const char*, const char*);
using SigwaitFn = int (*)(const sigset_t*, int*);
using MutexLockFn = int (*)(pthread_mutex_t*);

// Resolved before main; plain atomics, since a guarded static would itself
// take a lock.
std::atomic<RenameFn> g_rename{nullptr};
std::atomic<SigwaitFn> g_sigwait{nullptr};
std::atomic<MutexLockFn> g_mutex_lock{nullptr};

std::atomic<pid_t> g_saver{0};  // the thread whose save is held; 0 when none
std::atomic<bool> g_release{false};
// Set on the thread that took a stop signal from sigwait.
__attribute__((tls_model("initial-exec"))) __thread bool t_stopping = false;

template <class F>
F Next(std::atomic<F>& slot, const char* name) {
  F f = slot.load();
  if (f == nullptr) {
    f = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
    slot.store(f);
  }
  return f;
}

__attribute__((constructor)) void Resolve() {
  Next(g_rename, "rename");
  Next(g_sigwait, "sigwait");
  Next(g_mutex_lock, "pthread_mutex_lock");
}

bool IsTemporaryFile(const char* path) {
  const char* slash = ::strrchr(path, '/');
  return (slash ? slash[1] : path[0]) == '.';
}

void Hold(const char* folder) {
  g_release = false;
  g_saver = ::gettid();
  const std::string held = std::string(folder) + "/held";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (int i = 0; i < 6000 && !g_release; ++i) ::usleep(10000);
  g_saver = 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  const char* folder = ::getenv("QUORV_TEST_SAVE_HOLD");
  if (folder != nullptr && *folder != '\0' && from != nullptr && IsTemporaryFile(from) &&
      ::unlink((std::string(folder) + "/hold").c_str()) == 0) {
    Hold(folder);
  }
  return Next(g_rename, "rename")(from, to);
}

extern "C" int sigwait(const sigset_t* set, int* signal) {
  const int r = Next(g_sigwait, "sigwait")(set, signal);
  if (r == 0) t_stopping = true;
  return r;
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  const pid_t saver = g_saver.load(std::memory_order_relaxed);
  if (saver != 0 && t_stopping && mutex->__data.__owner == saver) g_release = true;
  return Next(g_mutex_lock, "pthread_mutex_lock")(mutex);
}
