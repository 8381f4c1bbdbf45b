// A process and the processes below it, read from /proc: who they are and how
// much CPU they have used. For tests of the server and its filter workers.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The children of every thread of pid, and theirs, and so on.
std::vector<pid_t> descendantProcesses(pid_t pid);

// CPU seconds (user and system) that the process has used; -1 when it is gone.
double cpuSeconds(pid_t pid);

// CPU seconds of the process and of every process below it now.
double treeCpuSeconds(pid_t pid);

// The process's command line, words joined by blanks; empty when it is gone.
std::string commandLine(pid_t pid);
