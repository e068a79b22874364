/*
 * Hands the arguments to app_main and returns its exit status.
 */
#include "lib.hpp"

int main(int argc, char** argv) { return qh::app_main(argc, argv); }
