#pragma once
// The process's memory allocator, set for a program that runs for days while sessions come and
// go: each session makes and drops pictures of several megabytes and an encoder of tens of
// megabytes on threads of its own.

namespace tovanel::core {

// Keeps the allocator to a few shared pools. With one pool per thread (the default), every new
// session thread may start a pool of its own whose freed pictures stay mapped, and a host grows
// by about a picture's encoder per session. Call once, before any thread starts.
void tune_allocator();

// Hands the freed memory back to the system; called when a session is over, so the next one
// starts from the same size.
void return_free_memory();

}  // namespace tovanel::core
