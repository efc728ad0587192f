// The app's executor: the GLib default main context.
//
// Every coroutine of the app's core runs on the thread that runs the default
// main context; blocking work goes to the pool of offload.h and network
// transfers to the libcurl driver of app/net. Nothing here uses locks.
#pragma once

#include <coroutine>

#include "base/async/task.h"

namespace mb {

// Starts `task` detached, after the current main-loop callback has returned.
// Several spawns start in the order they were made. The frame frees itself
// when the task ends; a detached task must catch its own failures (a stray
// exception is reported on standard error in debug builds and dropped).
void spawn(Task<void> task);

// Aborts with a message when the calling thread does not own the default
// main context. Every service entry point calls it.
void assertMainContext();

namespace detail {

// Resumes `handle` from the default main context at default priority, after
// the current callback. Safe to call from any thread.
void resumeOnMainContext(std::coroutine_handle<> handle);

}  // namespace detail

}  // namespace mb
