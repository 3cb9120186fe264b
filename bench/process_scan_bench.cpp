// The cost of one scan of the program watch: listing the running processes
// and matching them against a list of two programs, the work done every
// 2 s while the agent lends the GPU. Prints the time per scan (median and
// range over batches) and what that costs the machine at one scan per 2 s.
//
// Wall time, not the process's CPU clock: under Wine much of a process
// snapshot is the wineserver's work, in another process, and idle waits
// here are few (the scan blocks on nothing but the kernel or the server).
// On a machine busy with other work the figures include time taken by
// others; the median keeps most of that out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/lending/process_watch.hpp"

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 15;
  const int scansPerBatch = argc > 2 ? std::atoi(argv[2]) : 40;
  const std::vector<std::string> programs = tw::parseProgramList("game.exe, obs64.exe");

  auto first = tw::runningProcessNames();
  if (!first) {
    std::fprintf(stderr, "listing processes: %s\n", first.error().message().c_str());
    return 1;
  }
  std::size_t found = 0;
  std::vector<double> usPerScan;
  for (int b = 0; b < batches; ++b) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < scansPerBatch; ++i) {
      auto names = tw::runningProcessNames();
      found += names && tw::firstRunning(programs, *names).has_value();
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    usPerScan.push_back(took.count() / scansPerBatch);
  }
  std::sort(usPerScan.begin(), usPerScan.end());
  const double median = usPerScan[usPerScan.size() / 2];
  const double intervalUs = 2e6;
  std::printf("processes: %zu names listed per scan\n", first->size());
  std::printf("scan: %.1f us median, %.1f..%.1f us over %d batches of %d scans\n", median,
              usPerScan.front(), usPerScan.back(), batches, scansPerBatch);
  std::printf("at one scan per 2 s: %.4f %% of one core (median)\n", median / intervalUs * 100);
  std::printf("scans that found a listed program: %zu\n", found);
  return 0;
}
