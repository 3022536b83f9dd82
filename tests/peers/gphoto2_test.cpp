// tscam judged by an initiator we did not write: gphoto2 over PTP/IP against the tscam program serving a
// folder with a 64 MiB file and a picture. The summary, the file list, a byte-for-byte download, a
// capture and its events must all work as gphoto2 understands PTP.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "tscam_child.h"

namespace {

constexpr uint64_t kBigSize = 64ull << 20;
constexpr uint32_t kBigSeed = 0x6770;

bool haveProgram(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

struct Outcome {
    std::string out;
    int status = -1;
    double seconds = 0;
};

// Runs a shell command with stderr folded into stdout, bounded by timeout(1).
Outcome run(const std::string& cmd, int limitSeconds = 120) {
    Outcome r;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string full = "timeout " + std::to_string(limitSeconds) + " " + cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool writeFile(const std::string& path, const emu::DataSource& src) {
    std::ofstream f(path, std::ios::binary);
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t off = 0; off < src.size; off += chunk.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), src.size - off));
        src.fill(off, chunk.data(), n);
        f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    }
    return static_cast<bool>(f);
}

// The tscam program on loopback, serving dir_, until the fixture ends.
class Gphoto2Test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!haveProgram("gphoto2")) return;
        char dir[] = "/tmp/ts_gphoto2_XXXXXX";
        if (!::mkdtemp(dir)) return;
        dir_ = dir;
        ::mkdir((dir_ + "/card").c_str(), 0755);
        ::mkdir((dir_ + "/out").c_str(), 0755);
        // gphoto2 downloads no object of undefined format from a plain PTP camera: the big file is
        // a movie by its name.
        writeFile(dir_ + "/card/BIG.MOV", emu::DataSource::pattern(kBigSize, kBigSeed));
        writeFile(dir_ + "/card/DSC00001.JPG", emu::makePicture(1).content);

        tscam_ = new peers::TscamChild({"--dir", dir_ + "/card", "--no-ssdp"});
        port_ = tscam_->ptpPort();
        banner_ = tscam_->banner();
    }

    static void TearDownTestSuite() {
        delete tscam_;
        tscam_ = nullptr;
        if (!dir_.empty()) run("rm -rf " + dir_);
    }

    void SetUp() override {
        if (!haveProgram("gphoto2")) GTEST_SKIP() << "gphoto2 is not installed (./run test installs it)";
        ASSERT_GT(port_, 0) << "tscam did not start: " << banner_;
    }

    // gphoto2 with the port of the running tscam, in the download folder.
    Outcome gphoto2(const std::string& args, int limitSeconds = 120) {
        const std::string p = std::to_string(port_);
        return run("sh -c 'cd " + dir_ + "/out && gphoto2 --port ptpip:127.0.0.1:" + p + ":" + p +
                       " --camera \"PTP/IP Camera\" " + args + "'",
                   limitSeconds);
    }

    static std::string dir_;
    static peers::TscamChild* tscam_;
    static int port_;
    static std::string banner_;
};

std::string Gphoto2Test::dir_;
peers::TscamChild* Gphoto2Test::tscam_ = nullptr;
int Gphoto2Test::port_ = 0;
std::string Gphoto2Test::banner_;

// The device, its storage and every property with its descriptor; an operation answered late or not at
// all would stall gphoto2 for its time-out of several seconds.
TEST_F(Gphoto2Test, SummaryWithoutStalls) {
    Outcome r = gphoto2("--summary");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_LT(r.seconds, 5.0) << r.out;
    for (const char* part : {"Manufacturer: Tessera", "Model: TS-1", "Vendor Extension ID: 0x5453",
                             "StorageDescription: Memory Card", "Access Capability: Read-Write",
                             "Maximum Capability: 32000000000",
                             "Exposure Index (film speed ISO)(0x500f):(readwrite) (type=0x4) Enumeration "
                             "[100,200,400,800,1600,3200,6400] value: ISO 400 (400)",
                             "Battery Level(0x5001):(read only) (type=0x2) Range [0 - 100, step 1]"})
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "0x2005")) << r.out;
    EXPECT_FALSE(contains(r.out, "rror")) << r.out;
}

TEST_F(Gphoto2Test, ListFiles) {
    Outcome r = gphoto2("--list-files");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "files in folder '/store_00010001'")) << r.out;
    EXPECT_TRUE(contains(r.out, "#1     BIG.MOV")) << r.out;
    EXPECT_TRUE(contains(r.out, "65536 KB")) << r.out;
    EXPECT_TRUE(contains(r.out, "#2     DSC00001.JPG")) << r.out;
    EXPECT_TRUE(contains(r.out, "640x480  image/jpeg")) << r.out;
}

// The 64 MiB file comes back byte for byte.
TEST_F(Gphoto2Test, GetFileOf64MiBByteForByte) {
    const std::string path = dir_ + "/out/BIG.MOV";
    ::unlink(path.c_str());
    Outcome r = gphoto2("--get-file 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Saving file as BIG.MOV")) << r.out;
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << r.out;
    std::vector<uint8_t> got(1 << 20), want(got.size());
    emu::DataSource pattern = emu::DataSource::pattern(kBigSize, kBigSeed);
    uint64_t off = 0;
    while (f.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size())) ||
           f.gcount() > 0) {
        const size_t n = static_cast<size_t>(f.gcount());
        ASSERT_LE(off + n, kBigSize);
        pattern.fill(off, want.data(), n);
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin()))
            << "first difference in the MiB at " << off;
        off += n;
    }
    EXPECT_EQ(off, kBigSize);
}

// InitiateCapture makes a new picture: gphoto2 sees ObjectAdded (as FILEADDED) and CaptureComplete, and
// the new file is listed and downloads as a JPEG.
TEST_F(Gphoto2Test, TriggerCaptureAndWaitEventSeeObjectAdded) {
    Outcome r = gphoto2("--trigger-capture --wait-event=2s");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "FILEADDED DSC00002.JPG /store_00010001")) << r.out;
    EXPECT_TRUE(contains(r.out, "CAPTURECOMPLETE")) << r.out;
    Outcome list = gphoto2("--list-files");
    EXPECT_TRUE(contains(list.out, "DSC00002.JPG")) << list.out;
    const std::string path = dir_ + "/out/DSC00002.JPG";
    Outcome get = gphoto2("--get-file 3");
    ASSERT_EQ(get.status, 0) << get.out;
    std::ifstream f(path, std::ios::binary);
    char soi[2] = {};
    f.read(soi, 2);
    EXPECT_EQ(static_cast<unsigned char>(soi[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(soi[1]), 0xD8);
}

}  // namespace
