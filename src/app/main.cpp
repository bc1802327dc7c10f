#include "app/startup.h"

int main(int argc, char** argv) { return mp::app::run(argc, argv); }
