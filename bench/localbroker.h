#pragma once

// A mosquitto of the benchmarks' own on 127.0.0.1, for the programs run by hand that need a broker.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <csignal>
#include <cstdint>
#include <string>

extern char** environ;

namespace BenchBroker {

// A port unlikely to be taken by another run at the same time.
inline uint16_t freePort() {
    return static_cast<uint16_t>(20000 + getpid() % 20000);
}

// Starts mosquitto on the port with its output silenced; 0 when it could not be started.
inline pid_t start(uint16_t port) {
    const std::string portText = std::to_string(port);
    const char* argv[] = {"/usr/sbin/mosquitto", "-p", portText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace BenchBroker
