// The murlo executable: the program on the shell the build picked.
#include "main/platform_shell.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  auto shell = murlo::make_platform_shell(argc, argv);
  return murlo::app_main(*shell);
}
