// Prints whether this process's allocator keeps freed small blocks in a per-thread cache, as
// the environment it was started with set it up: "cached" or "returned". For the allocator
// settings test, which starts it the ways the server is started.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

int main() {
    void* const block = std::malloc(64);
    void* const guard = std::malloc(64);  // keeps the freed block off the top of the heap
    const std::size_t freeBefore = ::mallinfo2().fordblks;
    std::free(block);
    // The heap's free space counts a block given back to it; a block in the thread's cache
    // stays in use as far as the heap can tell.
    const bool cached = ::mallinfo2().fordblks == freeBefore;
    std::free(guard);
    std::puts(cached ? "cached" : "returned");
    return 0;
}
