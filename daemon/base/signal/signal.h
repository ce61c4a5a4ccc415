// The process-wide interrupt queue.
//
// SIGINT and SIGTERM never reach a handler: Init blocks them in the calling
// thread before any other thread exists, so every thread inherits the mask,
// and one thread takes them with sigwait and puts them into an unbuffered
// queue. The main thread waits on that queue with WaitForInterrupt; any
// thread can raise the interrupt itself with Sigint (the daemon's quit hook).
//
// The namespace is base::signal because a global namespace `signal` would
// collide with the C library's signal().
#pragma once

#include <string>

namespace base::signal {

constexpr int kInterrupt = 2;
constexpr int kKill = 9;
constexpr int kTerminate = 15;

// Blocks SIGINT and SIGTERM and starts the signal thread (once; later calls
// do nothing). Call first thing in main, before any other thread starts.
void Init();

// Takes signals from the queue until one of 2, 9 or 15 arrives. Each taken
// signal is printed to standard output as an empty line and
// "Event: <text>". Called by the main thread only.
void WaitForInterrupt();

// Puts signal 2 into the queue; returns when the waiting thread has taken it.
void Sigint();

// Puts a signal number into the queue and waits until it is taken.
void Put(int sig);

// "SIGINT: interrupt" for 2, "UnixSignal" for any other number.
std::string Text(int sig);

}  // namespace base::signal
