// The installed programs: `cmake --install` into a scratch prefix and the
// Debian package unpacked into a scratch root both hold the programs, the
// private library folder, the manual pages and the service units, and the
// installed wdhost finds its driver and runtime from where it lies and
// replays a trace to the same bytes as the built one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a shell command; its standard output and error, and its status.
int Shell(const std::string& command, std::string& output) {
    output.clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        output.append(chunk, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/wdhost-install-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        scratch_ = dir;
        // The built program's bytes, for comparison; no variable of the
        // build's lets the installed one find anything.
        unsetenv("LD_LIBRARY_PATH");
        std::string output;
        ASSERT_EQ(Shell(std::string(WDHOST_PATH) + " --replay " + kTrace + " --output " + scratch_ +
                            "/built.bytes",
                        output),
                  0)
            << output;
        built_ = FileText(scratch_ + "/built.bytes");
        ASSERT_FALSE(built_.empty());
    }
    void TearDown() override {
        if (!scratch_.empty()) {
            std::string output;
            Shell("rm -rf " + scratch_, output);
        }
    }

    // What an installation under prefix must hold, and that it runs there.
    void ExpectWorkingInstallation(const std::string& prefix) {
        for (const char* file :
             {"bin/wdhost", "bin/vtdecode", "lib/wdhost/libwdvt420.so", "lib/wdhost/libwdrt.so",
              "share/man/man1/wdhost.1", "share/man/man1/vtdecode.1",
              "lib/systemd/system/wdhost.service", "lib/systemd/system/wdhost.socket",
              "lib/systemd/system/wdhost@.service", "lib/systemd/system/wdhost-serial@.service"})
            EXPECT_TRUE(Exists(prefix + "/" + file)) << prefix << "/" << file;
        const std::string wdhost = prefix + "/bin/wdhost";
        std::string output;
        ASSERT_EQ(Shell(wdhost + " --version", output), 0) << output;
        EXPECT_EQ(output.rfind("wdhost ", 0), 0u) << output;
        // The libraries come from the private folder beside the program,
        // not from the build tree.
        ASSERT_EQ(Shell("readelf -d " + wdhost, output), 0) << output;
        EXPECT_NE(output.find("[$ORIGIN/../lib/wdhost]"), std::string::npos) << output;
        EXPECT_EQ(output.find(WD_BUILD_DIR), std::string::npos) << output;
        const std::string bytes = scratch_ + "/installed.bytes";
        ASSERT_EQ(Shell(wdhost + " --replay " + kTrace + " --output " + bytes, output), 0)
            << output;
        EXPECT_TRUE(FileText(bytes) == built_) << "the installed program replays other bytes";
        ASSERT_EQ(Shell(prefix + "/bin/vtdecode --stats " + bytes, output), 0) << output;
        EXPECT_NE(output.find("CUP"), std::string::npos) << output;
        unlink(bytes.c_str());
    }

    static constexpr const char* kTrace = WD_TEST_DATA_DIR "/ls-color.cast";
    std::string scratch_, built_;
};

TEST_F(Installed, CmakeInstallIntoAScratchPrefixRuns) {
    const std::string prefix = scratch_ + "/prefix";
    std::string output;
    ASSERT_EQ(
        Shell(std::string(WD_CMAKE_COMMAND) + " --install " + WD_BUILD_DIR + " --prefix " + prefix,
              output),
        0)
        << output;
    ExpectWorkingInstallation(prefix);
}

TEST_F(Installed, TheDebianPackageUnpackedIntoAScratchRootRuns) {
    std::string output;
    ASSERT_EQ(Shell(std::string(WD_CPACK_COMMAND) + " -G DEB --config " + WD_BUILD_DIR +
                        "/CPackConfig.cmake -B " + scratch_ + "/package",
                    output),
              0)
        << output;
    ASSERT_EQ(Shell("ls " + scratch_ + "/package/*.deb", output), 0) << output;
    const std::string deb = output.substr(0, output.find('\n'));
    ASSERT_EQ(Shell("dpkg-deb -f " + deb + " Package Depends", output), 0) << output;
    EXPECT_NE(output.find("Package: wdhost"), std::string::npos) << output;
    EXPECT_NE(output.find("libvterm0"), std::string::npos) << output;
    const std::string root = scratch_ + "/root";
    ASSERT_EQ(Shell("dpkg -x " + deb + " " + root, output), 0) << output;
    ExpectWorkingInstallation(root + "/usr");
}

} // namespace
