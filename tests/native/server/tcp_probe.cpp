/*
 * Reads how many data-carrying segments a socket has received, from TCP_INFO, or -1 when the call
 * fails or its answer stops before that counter.
 */
#include "tcp_probe.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace brivana::test {

int64_t dataSegmentsIn(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
        return -1;
    return info.tcpi_data_segs_in;
}

}  // namespace brivana::test
