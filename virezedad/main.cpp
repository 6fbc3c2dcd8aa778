/*
 * Passes the command line to run_virezedad, whose result becomes the exit status.
 */
#include "virezedad/node.h"

int main(int argc, char** argv) { return virezedad::run_virezedad(argc, argv); }
