// jemalloc's settings for zrv-mcp, which jemalloc reads from this symbol as the process starts
// (the MALLOC_CONF environment variable, read after it, still overrides them). Linked only into
// builds that link jemalloc.
//
// background_thread: one thread of jemalloc's returns unused pages to the system on its own timer.
// Without it jemalloc returns them only while it allocates, so an idle process kept all that a
// spike of connections had left behind. dirty_decay_ms: pages unused for about a second go back
// (jemalloc's default is ten), so the memory of a spike is returned soon after it (the figures are
// in docs/allocator.md).
#include <jemalloc/jemalloc.h>

const char* malloc_conf = "background_thread:true,max_background_threads:1,dirty_decay_ms:1000";
