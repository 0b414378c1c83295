/*
 * Hands the command line to process_main, whose result becomes the exit status.
 */
#include "lib/startup.h"

int main(int argc, char** argv) { return quorvane::process_main(argc, argv); }
