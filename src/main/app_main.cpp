/*
 * Program entry point: hands the arguments to app_main, which never returns.
 */
#include "main/app_main.h"

int main(int argc, char** argv) { kf::shell::app_main(argc, argv); }
