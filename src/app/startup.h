// The program's entry: options, logging, the start-up sequence and the exit.
#pragma once

namespace mp::app {

int run(int argc, char** argv);

}  // namespace mp::app
