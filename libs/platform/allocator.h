#pragma once
// C library allocator settings for a process that redraws every frame.
//
// Mesa's software renderer takes a few megabytes of scratch memory per frame
// and frees it at the end. With glibc's defaults that memory is handed back
// to the kernel after every frame and page-faults back in on the next one,
// which costs more than the drawing itself. Raising the trim and mmap
// thresholds keeps it in the process.

namespace platform {

void tuneAllocatorForFrames();

}  // namespace platform
