/*
 * Program entry point, passing the command line unchanged to app_main.
 */
#include "main/startup.h"

int main(int argc, char** argv) { kf::shell::app_main(argc, argv); }
