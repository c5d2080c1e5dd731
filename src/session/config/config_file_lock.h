// The one lock of each configuration file in the process. Every writer of a
// file (the configuration store, the host-information lists, the service's
// start-up write and its settings commands) takes the lock of that file's path
// around each load-change-save step, so that concurrent updates are not lost.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/base/mutex_lock.h"

// The lock shared by everybody who names the same file (paths are compared
// after resolving ".", ".." and symbolic links where the file or its folder
// exists). The lock is recursive, so one step may call another that locks it.
std::shared_ptr<CMutexLock> LockForConfigFile(const std::string& path);
