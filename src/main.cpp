/*
 * Control stays in the shell until the application ends.
 */
#include "shell/shell.h"

int main(int argc, char** argv) { kx::shell::run(argc, argv); }
