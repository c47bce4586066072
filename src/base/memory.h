// Giving memory back while the program idles. A question's work (a
// screenshot and its JPEG, request and reply bodies, history) is spread over
// the pool threads, and the C library keeps what they freed in per-thread
// heaps for reuse; the program then idles for hours at the size of its
// busiest minute. Any thread may call this.
#pragma once

#include <chrono>

namespace base::memory {

// Asks for the free heap pages to be returned to the system once `quiet`
// has passed without another call; a call meanwhile moves the moment on.
// One background thread does it, started on the first call.
void trim_when_quiet(std::chrono::milliseconds quiet = std::chrono::seconds(30));

// How many times the free pages were returned so far.
unsigned trims_done();

// Has every large block (a screen capture is 8 MB, its JPEG and base64 some
// hundred KB) come from a mapping of its own, given back to the system as
// soon as it is freed. By default the C library raises that size after the
// first such block is freed, and later ones are carved from the threads'
// heaps: after a series of shakes, each of two thread heaps held 8 MB
// written for good, the trimming above notwithstanding. Call at start,
// before other threads exist.
void return_large_blocks_at_once();

}  // namespace base::memory
