#include "dorvilek.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // The extractor's buffers (a few MiB) stay in the heap until the process ends, which gives them back
    // to the system at once. Given back one by one as they are freed, each costs a flush of the address
    // space on every CPU the drawing threads ran on: about half a millisecond of a small map's run.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    return run_extractor(argc, argv);
}
