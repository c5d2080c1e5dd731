// The process's stop signals. SIGINT and SIGTERM are blocked on the main
// thread before any other thread starts (every thread inherits the mask), and
// one thread waits for them with sigwait and calls the handler there, on an
// ordinary thread: the handler may then take locks and flush the log, which
// an asynchronous signal handler must not. SIGPIPE and SIGXFSZ are ignored: a
// write to a closed socket or past the file-size limit fails with EPIPE or
// EFBIG in the writer instead of killing the service.
#pragma once

namespace quorv {

// On the main thread, before any other thread exists.
void BlockStopSignals();

// Starts the detached thread that waits for SIGINT or SIGTERM and calls
// `handler` with the signal's number. `handler` is expected to end the
// process. False when the thread cannot start.
bool StartStopSignalThread(void (*handler)(int));

}  // namespace quorv
