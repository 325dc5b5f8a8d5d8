#pragma once

#include <cstddef>

namespace zrv::util {

// Records the event loops hold for sockets, open ones and closed ones kept for reuse alike.
size_t SocketRecordsHeld();

}  // namespace zrv::util
