// The window as the end-to-end tests start it: the shipped program with its services pointed at
// the tests' own servers (tools/service_env.h).
#include "shell/shell.h"
#include "tools/service_env.h"

int main(int argc, char** argv) { kx::shell::run(argc, argv, kx::test::services_from_env()); }
