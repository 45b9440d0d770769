// Reads a socket's TCP counters (kept apart: the kernel's tcp_info is newer than the C library's).
#pragma once

#include <cstdint>

namespace brivana::test {

// Segments carrying data that the socket has received, or -1 when the kernel does not say.
int64_t dataSegmentsIn(int fd);

}  // namespace brivana::test
