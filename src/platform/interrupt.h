// The interrupt watch: SIGINT (Ctrl-C) turned into a call on an ordinary
// thread, where anything may be done, instead of work in a signal handler.
//
// The handler only writes one byte into a pipe; a watcher thread reads it and
// calls the action. The pipe and the watcher live until the process ends
// (after a stop the watcher stays blocked), so the watch is meant to be
// started once per process: a watcher of an earlier start would take the
// byte of a later interrupt.
//
// Thread-safety: StartInterruptWatch and StopInterruptWatch are called by
// one thread (the run's); the action runs on the watcher thread.
#pragma once

#include <functional>

#include "platform/errors.h"

namespace platform {

// Makes SIGINT call action once, on the watcher thread, for the first
// interrupt that arrives while the watch is on. A system call interrupted by
// the signal is restarted. Fails with "interrupt notification: <reason>"
// when the pipe cannot be made.
Error StartInterruptWatch(std::function<void()> action);

// Gives a later SIGINT its default effect (ending the process) again.
void StopInterruptWatch();

}  // namespace platform
