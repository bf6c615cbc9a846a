// The listen backlog of every stand-in listener.
//
// cpp-httplib listens with a backlog of 5 and the raw peer used 16. A burst of
// parallel connects (eight request workers at once, a benchmark's batch)
// overflows such a queue: the kernel drops the SYN, the client resends it only
// after a second, and tests and benchmarks stall at random (ListenDrops in
// nstat). Linux lets a listening socket call listen() again to change its
// backlog, which is how the httplib server gets its wider one.
#pragma once

namespace standin {

// Capped by net.core.somaxconn (4096 on current kernels).
inline constexpr int kListenBacklog = 1024;

// listen() again on an already listening socket with kListenBacklog.
bool widenListenBacklog(int listeningFd);

// The accept-queue limit the kernel holds for a listening socket, -1 when it
// cannot be read.
int listenBacklogOf(int listeningFd);

}  // namespace standin
