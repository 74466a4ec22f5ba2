#include "service/quorvel_core.h"

int main(int argc, char** argv) { return quorvel::run(argc, argv); }
