#include "core/startup.h"
#include "ui/qt/app.h"

int main(int argc, char **argv) {
    startupBlockSignals();  // before any other thread exists, so every thread inherits it
    startupCatchFileSizeSignal();
    startupEndProcess(runProgram(argc, argv));
}
