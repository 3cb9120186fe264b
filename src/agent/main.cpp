#include "agent/agent.hpp"
#include "base/args.hpp"

int main(int argc, char** argv) { return tw::agentMain(tw::commandLineArgs(argc, argv)); }
