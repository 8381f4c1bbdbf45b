// The program on the window system: start-up, message loop, teardown.
#pragma once

int runProgram(int argc, char **argv);
