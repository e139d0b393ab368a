#pragma once
// Running the kivutil program from its end-to-end tests: one shell command, its exit status
// and what it printed on stdout and stderr.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace kivutiltest {

struct Result
{
    int status;
    std::string err;
    std::string out;
};

const std::string kOutDir = KIVUTIL_TEST_OUTPUT_DIR;

inline std::string slurp(const std::string& fileName)
{
    std::ifstream in(fileName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs the tool with `arguments` (shell words). Its output goes through files named after
/// `stem`, one pair per test program, so programs running side by side keep theirs apart.
inline Result runTool(const std::string& arguments, const std::string& stem)
{
    const std::string err = kOutDir + "/" + stem + "-stderr.txt";
    const std::string out = kOutDir + "/" + stem + "-stdout.txt";
    const std::string command = std::string("'") + KIVUTIL_TOOL + "' " + arguments + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = slurp(err);
    result.out = slurp(out);
    return result;
}

}
