/*
 * Checks how the agent settles on the one GPU it reports, and what it says when there is none.
 * chooseAdapter works on a plain list of DXGI adapters and pciDeviceName on the text of pci.ids,
 * so both can be tried without the hardware. detectDrmGpu is run on a temporary copy of the
 * kernel's folder layout and takes its names from the same pci.ids text. Each route ends in a
 * GpuInfo or in an error beginning "no GPU found: ", and the last test asks the real machine for
 * the same.
 */
#include "agent/lending/gpu.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Adapter memory is given in bytes and reported in MiB, so 24 * kGiB must come out as 24 * 1024 =
// 24576. The ull suffix keeps the product in 64 bits, where 24 GiB fits.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// got is want, or when no GPU is wanted, the error whose text is error.
void expectGpu(const Result<GpuInfo>& got, const std::optional<GpuInfo>& want,
               const std::string& error) {
  // A failed ASSERT leaves only this helper, not the test, so the caller's loop goes on with its
  // next row. It also keeps got from being read as a GPU when it holds an error.
  if (want) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Name, want->Name);
    EXPECT_EQ(got->VramMb, want->VramMb);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), error);
  }
}

TEST(GpuChooseAdapter, TakesTheHardwareAdapterWithTheMostDedicatedMemory) {
  const AdapterDesc rtx{"NVIDIA GeForce RTX 4090", kVendorNvidia, 24 * kGiB, 0};
  const AdapterDesc uhd{"Intel(R) UHD Graphics 770", kVendorIntel, 128 * 1024 * 1024, 0};
  const AdapterDesc basicRender{"Microsoft Basic Render Driver", kVendorMicrosoft, 0,
                                kAdapterFlagSoftware};
  // This one has neither memory nor the software flag, so it can be ruled out only by its vendor.
  const AdapterDesc basicDisplay{"Microsoft Basic Display Adapter", kVendorMicrosoft, 0, 0};
  // A software rasterizer claiming memory is still no GPU.
  const AdapterDesc warpLike{"Some Software Rasterizer", 0x1234, 32 * kGiB, kAdapterFlagSoftware};
  const AdapterDesc sameMemory{"Second RTX 4090", kVendorNvidia, 24 * kGiB, 0};
  // No memory, like Microsoft's adapters, but NVIDIA's vendor id: zero memory alone must not rule
  // an adapter out.
  const AdapterDesc wine{"Wine D3D Adapter", 0x10de, 0, 0};

  struct Case {
    const char* name;
    std::vector<AdapterDesc> adapters;
    std::optional<GpuInfo> want;
    const char* error = "";
  };
  // Order matters in these lists. The larger memory wins even when listed second, while equal
  // memory keeps the first, so a later adapter needs strictly more to take over. The refusal names
  // the adapters it passed over in their listed order.
  const std::vector<Case> cases = {
      {"discrete after integrated", {uhd, rtx, basicRender}, GpuInfo{rtx.Name, 24 * 1024}},
      {"integrated alone", {uhd, basicRender}, GpuInfo{uhd.Name, 128}},
      {"equals: the first listed", {rtx, sameMemory}, GpuInfo{rtx.Name, 24 * 1024}},
      {"software flag wins over memory", {warpLike, uhd}, GpuInfo{uhd.Name, 128}},
      {"an adapter without memory still counts", {basicRender, wine}, GpuInfo{wine.Name, 0}},
      {"only Microsoft's",
       {basicRender, basicDisplay},
       std::nullopt,
       "no GPU found: DXGI lists no hardware adapter, only Microsoft Basic Render Driver, "
       "Microsoft Basic Display Adapter"},
      {"none", {}, std::nullopt, "no GPU found: DXGI lists no adapter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectGpu(chooseAdapter(c.adapters), c.want, c.error);
  }
}

// A few entries as pci.ids writes them: comments, a vendor's devices one
// tab in, subsystems two tabs in, and the classes' section at the end.
constexpr std::string_view kPciIds =
    "# List of PCI ID's\n"
    "#\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]\n"
    "\t\t1002 0e3b  Radeon RX 7900 GRE\n"
    "\t7480  Navi 33 [Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600]\n"
    "10de  NVIDIA Corporation\n"
    "\t1eb8  TU104GL [Tesla T4]\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "\t\t1043 889d  ROG Strix GeForce RTX 4090\n"
    "\t2704  AD103 [GeForce RTX 4080]\r\n"
    "\tabcd  Device Without Brackets\n"
    "8086  Intel Corporation\n"
    "\ta780  Raptor Lake-S GT1 [UHD Graphics 770]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

TEST(GpuPciDeviceName, FindsTheDeviceUnderItsVendor) {
  struct Case {
    std::uint32_t vendor, device;
    const char* want;
  };
  // The name is the text in brackets, so "AD102 [GeForce RTX 4090]" gives "GeForce RTX 4090"; a
  // line without brackets gives its whole text. An unknown pair gives an empty string, not an
  // error. The last row would find "C 03" and its entry 00 if class lines were read as vendors.
  const Case cases[] = {
      {0x10de, 0x2684, "GeForce RTX 4090"},
      {0x10de, 0x2704, "GeForce RTX 4080"},  // a line ended by CR LF
      {0x10de, 0xabcd, "Device Without Brackets"},
      {0x1002, 0x744c, "Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M"},
      {0x8086, 0xa780, "UHD Graphics 770"},
      {0x10de, 0x744c, ""},  // AMD's device id under NVIDIA
      {0x10de, 0x0e3b, ""},  // a subsystem id is not a device
      {0x1043, 0x889d, ""},  // nor a subsystem vendor
      {0x0003, 0x0000, ""},  // the classes' section holds no vendors
  };
  for (const auto& c : cases) {
    // std::hex affects only the ids printed when a row fails, so they can be looked up as pci.ids
    // writes them.
    EXPECT_EQ(pciDeviceName(kPciIds, c.vendor, c.device), c.want)
        << std::hex << c.vendor << ":" << c.device;
  }
}

// A made-up /sys/class/drm: each card a folder with device/vendor,
// device/device and, for amdgpu, device/mem_info_vram_total.
struct Card {
  std::string name;
  std::string vendor;  // empty: no PCI ids (a firmware framebuffer)
  std::string device;
  std::string vramTotal = "";  // empty: no such file
};

// Builds the folder on construction and keeps it in a TempDir member, so the tree has to stay
// alive while detectDrmGpu reads it.
class DrmTree {
 public:
  explicit DrmTree(const std::vector<Card>& cards, const std::vector<std::string>& otherEntries) {
    root_ = dir_.join("drm");
    for (const auto& c : cards) {
      const std::string device = root_ + "/" + c.name + "/device";
      // Made even for a card without ids, so the reader meets a device folder whose vendor file is
      // missing.
      std::filesystem::create_directories(path(device));
      if (!c.vendor.empty()) {
        testing::writeText(device + "/vendor", c.vendor + "\n");
        testing::writeText(device + "/device", c.device + "\n");
      }
      // Written exactly as the card gives it. The ids above always get a newline, while the memory
      // size appears both with and without one in the cases.
      if (!c.vramTotal.empty()) testing::writeText(device + "/mem_info_vram_total", c.vramTotal);
    }
    for (const auto& e : otherEntries) std::filesystem::create_directories(path(root_ + "/" + e));
    // Creates the folder even when nothing was put into it, so an empty list stays different from
    // a folder that cannot be read.
    std::filesystem::create_directories(path(root_));
    testing::writeText(dir_.join("pci.ids"), kPciIds);
  }
  DrmPaths paths(bool withPciIds) const {
    // The first path never exists, so the lookup has to pass over a missing pci.ids and try the
    // next one. Without the second path no names can be found, and the GPU is named by its vendor
    // and ids, as in "NVIDIA GPU 10de:2684".
    DrmPaths p{.sysfsClassDrm = root_, .pciIds = {dir_.join("missing.ids")}};
    if (withPciIds) p.pciIds.push_back(dir_.join("pci.ids"));
    return p;
  }

 private:
  // Goes through u8string so that the bytes are taken as UTF-8. On Windows, a path made from a
  // plain std::string would be read in the system's code page.
  static std::filesystem::path path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  }
  testing::TempDir dir_;
  std::string root_;
};

TEST(GpuDrm, ChoosesAmongTheKernelsDisplayDevices) {
  const Card rtx4090{"card1", "0x10de", "0x2684"};
  const Card rx7900{"card0", "0x1002", "0x744c", "25753026560\n"};  // 24560 MiB
  const Card rx7600{"card2", "0x1002", "0x7480", "8573157376\n"};   // 8176 MiB
  const Card uhd{"card0", "0x8086", "0xa780"};
  const Card simpledrm{"card0", "", ""};
  // It has valid ids, but its vendor is none of the three accepted ones, so it is left out for
  // another reason than simpledrm, which has no ids at all.
  const Card aspeed{"card3", "0x1a03", "0x2000"};  // a server board's display
  // What stands beside the cards in the real folder.
  const std::vector<std::string> noise = {"card0-HDMI-A-1", "card1-DP-2", "renderD128",
                                          "renderD129", "version"};

  struct Case {
    const char* name;
    std::vector<Card> cards;
    bool pciIds;
    std::optional<GpuInfo> want;
  };
  // In the mixed rows the Intel card has the lower number, so taking the first folder would choose
  // wrongly. NVIDIA wins there although its memory is unknown and reported as 0, so the choice
  // cannot rest on memory alone. Between the two AMD cards the memory decides: 24560 MiB against
  // 8176.
  const std::vector<Case> cases = {
      {"NVIDIA named from pci.ids, memory unknown",
       {rtx4090},
       true,
       GpuInfo{"NVIDIA GeForce RTX 4090", 0}},
      {"NVIDIA without pci.ids", {rtx4090}, false, GpuInfo{"NVIDIA GPU 10de:2684", 0}},
      {"AMD with its memory",
       {rx7900},
       true,
       GpuInfo{"AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M", 24560}},
      {"the AMD with more memory",
       {rx7600, {"card4", "0x1002", "0x744c", "25753026560"}},
       false,
       GpuInfo{"AMD GPU 1002:744c", 24560}},
      {"Intel integrated alone", {uhd}, true, GpuInfo{"Intel UHD Graphics 770", 0}},
      {"NVIDIA of unknown memory before Intel",
       {uhd, rtx4090},
       true,
       GpuInfo{"NVIDIA GeForce RTX 4090", 0}},
      {"AMD before Intel",
       {{"card1", "0x8086", "0xa780"}, rx7600},
       true,
       GpuInfo{"AMD Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600", 8176}},
      {"framebuffer and board display are no GPU", {simpledrm, aspeed}, true, std::nullopt},
      {"none", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrmTree tree(c.cards, noise);
    // The error text is passed for each row but compared only where no GPU is wanted. The argument
    // of paths makes no difference here, as the folder is the same for both.
    expectGpu(detectDrmGpu(tree.paths(c.pciIds)), c.want,
              "no GPU found: " + tree.paths(true).sysfsClassDrm +
                  " lists no NVIDIA, AMD or Intel display device");
  }
}

TEST(GpuDrm, AMissingFolderIsAReasonNotAFailure) {
  testing::TempDir dir;
  auto got = detectDrmGpu({.sysfsClassDrm = dir.join("no-drm")});
  ASSERT_FALSE(got);
  // rfind with position 0 tests only the beginning of the message. What follows the colon is the
  // system's own wording and differs between platforms.
  EXPECT_EQ(
      got.error().message().rfind("no GPU found: cannot read " + dir.join("no-drm") + ": ", 0), 0u)
      << got.error().message();
}

// The machine's own answer: whatever it has, the agent gets a GPU or a
// reason, never a failure of its own (under Wine DXGI may list Wine's
// adapter or nothing).
TEST(GpuDetect, AnswersWithAGpuOrAReason) {
  auto got = detectGpu();
  if (got) {
    EXPECT_FALSE(got->Name.empty());
    // Zero is allowed, since it also stands for a GPU whose memory is not known.
    EXPECT_GE(got->VramMb, 0);
    // Prints the answer because the test passes either way; the output is the only place to see
    // what this machine reported.
    std::printf("GPU: %s, %lld MiB\n", got->Name.c_str(), static_cast<long long>(got->VramMb));
  } else {
    EXPECT_EQ(got.error().message().rfind("no GPU found: ", 0), 0u) << got.error().message();
    std::printf("%s\n", got.error().message().c_str());
  }
}

}  // namespace
}  // namespace tw
