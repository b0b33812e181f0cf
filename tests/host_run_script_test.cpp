// scripts/run.sh on a small project of its own shape: a build that fails
// shows the compiler's message and ends with a failure; one that works shows
// its progress and runs the host with the arguments given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

struct Project {
    std::string dir;
    explicit Project(const std::string& mainSource) {
        char pattern[] = "/tmp/wdhost-runXXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir = pattern;
        const std::string script = std::string(WD_TEST_DATA_DIR) + "/../../scripts/run.sh";
        (void)!std::system(("mkdir -p " + dir + "/scripts " + dir + "/host && cp " + script + " " +
                            dir + "/scripts/run.sh")
                               .c_str());
        std::ofstream(dir + "/CMakeLists.txt")
            << "cmake_minimum_required(VERSION 3.16)\nproject(runcheck CXX)\n"
               "option(WD_BUILD_BENCH \"\" ON)\nadd_subdirectory(host)\n";
        std::ofstream(dir + "/host/CMakeLists.txt") << "add_executable(wdhost main.cpp)\n";
        std::ofstream(dir + "/host/main.cpp") << mainSource;
    }
    ~Project() {
        if (!dir.empty())
            (void)!std::system(("rm -rf " + dir).c_str());
    }
    // Runs the script with arguments; its standard error and output, and
    // its exit status.
    int Run(const std::string& arguments, std::string& output) {
        output.clear();
        FILE* p = popen(("bash " + dir + "/scripts/run.sh " + arguments + " 2>&1").c_str(), "r");
        if (!p)
            return -1;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            output.append(buffer, n);
        int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(RunScript, ABrokenBuildShowsTheCompilersMessage) {
    Project project("int main() { return undeclared_name_in_main; }\n");
    ASSERT_FALSE(project.dir.empty());
    std::string output;
    EXPECT_EQ(project.Run("", output), 1);
    EXPECT_NE(output.find("undeclared_name_in_main"), std::string::npos) << output;
    EXPECT_NE(output.find("run.sh: the build failed"), std::string::npos) << output;
}

TEST(RunScript, AWorkingBuildShowsProgressAndRunsTheHost) {
    Project project("#include <cstdio>\nint main(int argc, char** argv) {\n"
                    "  std::printf(\"host ran with %s\\n\", argc > 1 ? argv[1] : \"-\");\n}\n");
    ASSERT_FALSE(project.dir.empty());
    std::string output;
    EXPECT_EQ(project.Run("--first-argument", output), 0) << output;
    EXPECT_NE(output.find("run.sh: building wdhost"), std::string::npos) << output;
    EXPECT_NE(output.find("host ran with --first-argument"), std::string::npos) << output;
}

} // namespace
