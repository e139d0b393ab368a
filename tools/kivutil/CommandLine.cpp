/*
 * Walks the arguments once, one option per call, and words the message for names a command
 * refuses.
 */
#include "CommandLine.h"

#include <algorithm>

namespace kivutil {

bool OptionReader::next(Option& option, std::string& error)
{
    if (_index >= _argc) return false;
    option = Option();
    option.argument = _argv[_index++];
    option.name = option.argument;
    const size_t equals = option.name.find('=');
    // Only the first "=" splits: "--a=b=c" gives "--a" and "b=c".
    if (option.name.compare(0, 2, "--") == 0 && equals != std::string::npos)
    {
        option.value = option.name.substr(equals + 1);
        option.name.resize(equals);
        option.hasValue = true;
    }
    const bool takesValue = std::find(_valued.begin(), _valued.end(), option.name) != _valued.end();
    if (takesValue && !option.hasValue)
    {
        if (_index >= _argc)
        {
            // error is written only here, so callers should pass it empty to tell this from the
            // end.
            error = "option " + option.name + " needs a value";
            return false;
        }
        option.value = _argv[_index++];
        option.hasValue = true;
    }
    return true;
}

std::string unknownOption(const Option& option)
{
    return "unknown option '" + option.argument + "'";
}

}
