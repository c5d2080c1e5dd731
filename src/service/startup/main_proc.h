// The main procedure of quorvad: command line, the settings read before
// anything starts, the process log, the stop signals, and then one of two
// modes: the screen agent ("--agent": only the agent's socket) or the
// service (service_host.h). A second quorvad of the same kind ends at once,
// before it touches the socket, the log or the configuration (sole_instance.h).
// It returns only on a failure; a stop signal ends the process from my_handleSIG.
#pragma once

// The process's exit statuses (the value the main procedure returns).
constexpr int kExitStopped = 0;  // help, version, or a stop signal
constexpr int kExitFailed = -1;  // a start-up step failed

int _main_proc_(int argc, char** argv);

// Ends the process on SIGINT or SIGTERM: prints "signal = SIGINT" or
// "signal = SIGTERM", removes the agent's socket in agent mode (only while
// that file is still the agent's own), waits until no save of the
// configuration file is under way, flushes the log and ends with status 0
// without running destructors under live threads. Runs on the stop-signal
// thread (stop_signals.h).
void my_handleSIG(int signal);
