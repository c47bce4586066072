// Process entry: everything else lives in tarvik_core.
#include "app/startup.h"

int main(int argc, char** argv) { return app::startup::run(argc, argv); }
