#include "standin/listen_backlog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace standin {

bool widenListenBacklog(int listeningFd) { return listeningFd >= 0 && ::listen(listeningFd, kListenBacklog) == 0; }

int listenBacklogOf(int listeningFd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (listeningFd < 0 || ::getsockopt(listeningFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return -1;
    }
    // For a socket in the listening state the kernel reports its backlog
    // limit in this field (and the queued connections in tcpi_unacked).
    return static_cast<int>(info.tcpi_sacked);
}

}  // namespace standin
