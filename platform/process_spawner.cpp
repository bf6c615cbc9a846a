#include "platform/process_spawner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace vlplatform {

int spawnDetached(const SpawnRequest& request, int* error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workDir.c_str());

    std::vector<std::string> argStrings{request.program};
    argStrings.insert(argStrings.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error) *error = rc;
        return -1;
    }
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return pid;
}

}  // namespace vlplatform
