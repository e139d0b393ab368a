#pragma once
// Command-line options of the kivutil commands: "--name value", "--name=value" and flags.
#include <initializer_list>
#include <string>
#include <vector>

namespace kivutil {

struct Option
{
    std::string name;     ///< "--name", without any "=value"
    std::string value;    ///< the value, given after "=" or as the next argument
    bool hasValue = false;
    std::string argument; ///< the argument as it was given, for messages
};

/// Reads a command's options in turn. Names listed as taking a value get it from "=value" or
/// from the next argument; any other argument comes back as it is (with an "=value" split
/// off), for the command to accept as a flag or refuse.
class OptionReader
{
public:
    OptionReader(int argc, const char* const* argv, std::initializer_list<const char*> valued)
        : _argc(argc), _argv(argv), _valued(valued.begin(), valued.end()) {}

    /// The next option. False at the end, or with `error` set when a value is missing.
    bool next(Option& option, std::string& error);

private:
    int _argc;
    const char* const* _argv;
    std::vector<std::string> _valued;
    int _index = 0;
};

/// The message for an option the command does not know.
std::string unknownOption(const Option& option);

}
