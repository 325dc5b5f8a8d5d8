// jemalloc's settings for zrv-mcp, which jemalloc reads from this symbol as the process starts
// (the MALLOC_CONF environment variable, read after it, still overrides them). Linked only into
// builds that link jemalloc.
//
// background_thread: one thread of jemalloc's returns unused pages to the system on its own timer.
// Without it jemalloc returns them only while it allocates, so an idle process kept all that a
// spike of connections had left behind (docs/allocator.md).
#include <jemalloc/jemalloc.h>

const char* malloc_conf = "background_thread:true,max_background_threads:1";
