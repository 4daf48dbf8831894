#include "shell/run.h"

// The program reads no arguments.
int main() {
  return hearthkin::run();
}
