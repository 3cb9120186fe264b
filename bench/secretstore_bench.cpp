// What one read of the secret file costs beside the scrypt derivation it
// cannot avoid: the read should add little to the derivation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "agent/secrets/file_store.hpp"
#include "base/random.hpp"

namespace {

// A secret file written once with the product's own store and identity,
// removed at exit.
class SecretFile {
 public:
  SecretFile() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("tw-bench-" + std::to_string(rd()));
    const auto u8 = (dir_ / "secret.json").u8string();
    path_.assign(u8.begin(), u8.end());
    store_ = std::make_unique<tw::fileStore>(path_);
    if (tw::Error e = store_->SetRefresh("fake-refresh-token-for-the-benchmark")) {
      error_ = e.message();
    }
  }
  ~SecretFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  tw::fileStore& store() { return *store_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<tw::fileStore> store_;
  std::string error_;
};

SecretFile& secretFile() {
  static SecretFile file;
  return file;
}

void GetRefreshOfAnExistingFile(benchmark::State& state) {
  SecretFile& file = secretFile();
  if (!file.error().empty()) {
    state.SkipWithError(file.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto token = file.store().GetRefresh();
    if (!token) {
      state.SkipWithError(token.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(token);
  }
}

void BareScryptDerivation(benchmark::State& state) {
  const std::string identity = tw::machineID();
  const std::string salt = tw::randomBytes(tw::kSaltSize).value_or(std::string(16, 's'));
  for (auto _ : state) {
    auto key = tw::deriveKey(identity, salt);
    if (!key) {
      state.SkipWithError(key.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}

}  // namespace

BENCHMARK(BareScryptDerivation)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(GetRefreshOfAnExistingFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
