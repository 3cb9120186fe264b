#include "agent/app/modes.hpp"
#include "base/allocator.hpp"
#include "base/args.hpp"

int main(int argc, char** argv) {
  tw::returnLargeBlocksToSystem();
  return tw::agentMain(tw::commandLineArgs(argc, argv));
}
