#include "cmd/root.h"

int main(int argc, char** argv) { return korvanth::cmd::Execute(argc, argv); }
